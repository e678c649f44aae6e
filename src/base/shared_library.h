// Libraries loaded at their first use instead of at start-up.
//
// A monitor that only listens never sends e-mail, uploads, plays sound or talks to a broker, yet
// every library linked into the program (and every library those pull in) is mapped and partly
// resident from the first instruction. The libraries that only a delivery or an output needs are
// therefore opened when the first caller asks for them, through a narrow table of the functions
// the program calls (a struct of function pointers per library, filled by name).
//
// SharedLibrary owns one opened library (closed when destroyed). LibraryOnDemand<Api> opens its
// library and fills its table once, on the first api() call, under a once-flag so that threads
// that race to the first use see one load. A library that cannot be opened, or that lacks a
// function of the table, makes api() throw LibraryError naming the file (and the function); the
// first failure is said on the console once, and every later call throws the same error, so the
// delivery that needed the library fails like any other failed delivery. A library once loaded
// is never unloaded while the program runs: worker threads may use it until the process ends, so
// the program's LibraryOnDemand objects are made with new and never deleted.
//
// Builds with HALVANE_LINKED_DIRECTLY (the Windows build) link the libraries as usual and fill
// the same tables with the linked functions' addresses; nothing is opened at run time.
#pragma once

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/log.h"

namespace halvane {

class LibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SharedLibrary {
 public:
  // Opens `file` (a soname such as "libcurl.so.4", found the way the dynamic linker finds a
  // library); throws LibraryError "cannot load <file>: <reason>".
  explicit SharedLibrary(std::string file);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  const std::string& file() const { return file_; }

  // The address of the exported `name`; throws LibraryError "<file> has no function <name>".
  void* symbol(const char* name) const;

  template <typename Function>
  Function* function(const char* name) const {
    return reinterpret_cast<Function*>(symbol(name));
  }

 private:
  std::string file_;
  void* handle_ = nullptr;
};

// Fills a table member from the library, or from the linked function in a directly linked build.
// `library` is a const SharedLibrary*, null in that build.
#ifdef HALVANE_LINKED_DIRECTLY
#define HALVANE_BIND(library, name) (static_cast<void>(library), &::name)
#else
#define HALVANE_BIND(library, name) (library)->function<decltype(::name)>(#name)
#endif

// Says on the console that a library could not be loaded and what goes without it.
inline void say_library_missing(const std::string& reason, const std::string& used_for) {
  say(Severity::error, "LIBRARY NOT LOADED - " + reason + " - " + used_for +
                           " fail until it is installed and the program restarted");
}

template <typename Api>
class LibraryOnDemand {
 public:
  using Binder = Api (*)(const SharedLibrary*);

  // `file` is the library's soname; `used_for` names what needs it, for the console line
  // ("e-mail, uploads and web requests"); `bind` fills the table from the opened library.
  LibraryOnDemand(const char* file, const char* used_for, Binder bind)
      : file_(file), used_for_(used_for), bind_(bind) {}
  LibraryOnDemand(const LibraryOnDemand&) = delete;
  LibraryOnDemand& operator=(const LibraryOnDemand&) = delete;

  // The table, loading the library on the first call; throws LibraryError when it cannot.
  const Api& api() {
    std::call_once(once_, [this] { load(); });
    if (!api_) throw LibraryError(error_);
    return *api_;
  }

 private:
  void load() {
    try {
#ifdef HALVANE_LINKED_DIRECTLY
      api_ = bind_(nullptr);
#else
      api_ = bind_(&library_.emplace(file_));
#endif
    } catch (const std::exception& e) {
      error_ = e.what();
      say_library_missing(error_, used_for_);
    }
  }

  const char* file_;
  const char* used_for_;
  Binder bind_;
  std::once_flag once_;
  std::optional<SharedLibrary> library_;
  std::optional<Api> api_;
  std::string error_;
};

}  // namespace halvane
