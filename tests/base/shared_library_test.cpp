/*
 * Checks that a shared library is opened when its function table is first asked for, that threads
 * racing for it share one table, and that a failed load is thrown on both calls but printed once.
 * A LibraryOnDemand is given a file name, a phrase for what depends on the library and a bind
 * function, which looks symbols up by name and returns a struct of function pointers. The first
 * test looks for the library in the process's own memory map, so nothing may have loaded libbz2
 * before it runs.
 */
#include "base/shared_library.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_stdout.h"

namespace halvane {
namespace {

using test_support::CapturedStdout;

// A directly linked build (HALVANE_LINKED_DIRECTLY) opens nothing at run time.
#ifdef HALVANE_LINKED_DIRECTLY
#define SKIP_WHEN_LINKED_DIRECTLY() GTEST_SKIP() << "libraries are linked in this build"
#else
// Expands to an expression with no effect, so that the call site still takes its semicolon.
#define SKIP_WHEN_LINKED_DIRECTLY() static_cast<void>(0)
#endif

// Matches by substring, so "libbz2.so" also finds a path that ends in "libbz2.so.1.0". If the map
// cannot be opened the loop reads nothing and the answer is false.
bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// libbz2: a system library that neither this test nor any library it may load links.
struct Bzip2Api {
  // decltype takes just the type from the header's declaration. Nothing here refers to the
  // function itself, so the linker does not need libbz2.
  decltype(&::BZ2_bzlibVersion) version;
  decltype(&::BZ2_bzBuffToBuffCompress) compress;
  decltype(&::BZ2_bzBuffToBuffDecompress) decompress;
};

std::atomic<int> bzip2_binds{0};

Bzip2Api bind_bzip2(const SharedLibrary* library) {
  ++bzip2_binds;
  return {library->function<decltype(::BZ2_bzlibVersion)>("BZ2_bzlibVersion"),
          library->function<decltype(::BZ2_bzBuffToBuffCompress)>("BZ2_bzBuffToBuffCompress"),
          library->function<decltype(::BZ2_bzBuffToBuffDecompress)>("BZ2_bzBuffToBuffDecompress")};
}

TEST(SharedLibraryTest, LoadsAtFirstUseOnceForRacingThreadsAndCallsThrough) {
  SKIP_WHEN_LINKED_DIRECTLY();
  ASSERT_FALSE(mapped("libbz2.so")) << "the test binary links libbz2: pick another library";
  LibraryOnDemand<Bzip2Api> bzip2("libbz2.so.1.0", "tests", bind_bzip2);
  EXPECT_FALSE(mapped("libbz2.so")) << "loaded before its first use";

  // Threads racing to the first use all get the one table, bound once.
  std::atomic<bool> go{false};
  // Sized before the threads start, so no reallocation can move a slot that a thread is writing.
  std::vector<const Bzip2Api*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    // The captured slot is the vector element itself, so a thread keeps its own element after the
    // loop has moved on.
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      slot = &bzip2.api();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (const Bzip2Api* api : seen) EXPECT_EQ(api, seen[0]);
  EXPECT_EQ(bzip2_binds, 1);
  EXPECT_TRUE(mapped("libbz2.so"));

  // The functions are the library's: a round trip through them gives the text back.
  const Bzip2Api& api = bzip2.api();
  EXPECT_EQ(std::string(api.version()).substr(0, 2), "1.");
  std::string text = "page heard, page heard, page heard", packed(200, '\0'), back(200, '\0');
  // Both sizes go in as the buffer's capacity and come back as the bytes written, which is why the
  // comparison cuts back to back_size.
  unsigned packed_size = 200, back_size = 200;
  ASSERT_EQ(api.compress(packed.data(), &packed_size, text.data(),
                         static_cast<unsigned>(text.size()), 9, 0, 0),
            BZ_OK);
  ASSERT_EQ(api.decompress(back.data(), &back_size, packed.data(), packed_size, 0, 0), BZ_OK);
  EXPECT_EQ(back.substr(0, back_size), text);
}

struct MissingApi {
  double (*cos)(double);
};

MissingApi bind_missing_function(const SharedLibrary* library) {
  return {library->function<double(double)>("halvane_no_such_function")};
}

// libm does have cos, so with this bind function the failure has to come from opening the file.
MissingApi bind_cos(const SharedLibrary* library) {
  return {library->function<double(double)>("cos")};
}

// What api() throws, each time, and what the console got.
struct Failure {
  std::string first, second, console;
};

Failure fail_twice(LibraryOnDemand<MissingApi>& library) {
  Failure failure;
  CapturedStdout out;
  for (std::string* what : {&failure.first, &failure.second}) {
    try {
      library.api();
      // Reached if api() returned. ADD_FAILURE does not leave the function, so the second call is
      // still tried.
      ADD_FAILURE() << "api() did not throw";
    } catch (const LibraryError& e) {
      *what = e.what();
    }
  }
  failure.console = out.take();
  return failure;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(SharedLibraryTest, MissingLibraryOrFunctionIsNamedOnceOnTheConsoleAndThrownEveryTime) {
  SKIP_WHEN_LINKED_DIRECTLY();
  struct Case {
    const char* file;
    MissingApi (*bind)(const SharedLibrary*);
    const char* error;
  };
  const Case cases[] = {
      {"libhalvane-missing.so.0", bind_cos, "cannot load libhalvane-missing.so.0: "},
      {"libm.so.6", bind_missing_function, "libm.so.6 has no function halvane_no_such_function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LibraryOnDemand<MissingApi> library(c.file, "widget uploads", c.bind);
    const Failure failure = fail_twice(library);
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test; the reason after the colon is left open.
    EXPECT_EQ(failure.first.rfind(c.error, 0), 0u) << failure.first;
    EXPECT_EQ(failure.second, failure.first);
    EXPECT_EQ(count(failure.console, "LIBRARY NOT LOADED - " + failure.first +
                                         " - widget uploads fail until it is installed"),
              1)
        << failure.console;
  }
}

}  // namespace
}  // namespace halvane
