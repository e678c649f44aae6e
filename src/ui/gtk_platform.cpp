// The desktop calls on Linux: GTK 3 for the error window and the message boxes, an Ayatana
// AppIndicator for the tray icon (the library falls back to a plain status icon where no
// status-notifier host runs, so the program runs either way), GLib for starting programs.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ui/desktop_platform.h"

namespace halvane {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Work handed to the window-system thread, and whether it has run.
struct Task {
  std::function<void()> work;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
};

gboolean run_task(gpointer data) {
  std::unique_ptr<std::shared_ptr<Task>> holder(static_cast<std::shared_ptr<Task>*>(data));
  Task& task = **holder;
  task.work();
  std::lock_guard<std::mutex> lock(task.mutex);
  task.done = true;
  task.done_cv.notify_all();
  return G_SOURCE_REMOVE;
}

// A small image of the program's own for the tray when Halvane.ico cannot be loaded: a red
// disc with a white ring.
GObjectPtr<GdkPixbuf> built_in_image() {
  constexpr int kSize = 32;
  GObjectPtr<GdkPixbuf> image(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize));
  if (!image) return image;
  const int stride = gdk_pixbuf_get_rowstride(image.get());
  guchar* pixels = gdk_pixbuf_get_pixels(image.get());
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const double dx = x - kSize / 2.0 + 0.5;
      const double dy = y - kSize / 2.0 + 0.5;
      const double r2 = dx * dx + dy * dy;
      guchar* p = pixels + y * stride + x * 4;
      const bool inside = r2 < 15.5 * 15.5;
      const bool ring = r2 > 9.5 * 9.5 && r2 < 12.0 * 12.0;
      p[0] = ring ? 255 : 192;
      p[1] = ring ? 255 : 32;
      p[2] = ring ? 255 : 32;
      p[3] = inside ? 255 : 0;
    }
  }
  return image;
}

class GtkPlatform final : public DesktopPlatform {
 public:
  bool init() override {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    window_thread_ = std::this_thread::get_id();
    error_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (error_window_ == nullptr) return false;
    GtkWidget* grid = gtk_grid_new();
    label_ = gtk_label_new("");
    gtk_grid_attach(GTK_GRID(grid), label_, 0, 0, 1, 1);
    gtk_container_add(GTK_CONTAINER(error_window_), grid);
    gtk_widget_show_all(grid);
    g_signal_connect(error_window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    gtk_widget_hide(error_window_);
    return true;
  }

  bool on_window_thread() const override { return window_thread_ == std::this_thread::get_id(); }

  void pump_events() override {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  void message_box(const std::string& title, const std::string& text) override {
    on_window_thread_wait([title, text] {
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                 GTK_BUTTONS_OK, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
    });
  }

  void show_error_window(const std::string& title, const std::string& text) override {
    on_window_thread_wait(
        [this, title, text] {
          gtk_label_set_text(GTK_LABEL(label_), text.c_str());
          gtk_window_set_title(GTK_WINDOW(error_window_), title.c_str());
          pump_events();
          drawn_ = false;
          gtk_widget_show_all(error_window_);
          // The caller sleeps next without handling events, so the window is drawn now: the
          // map and expose events arrive from the X server after the show.
          for (int i = 0; i < 100 && !drawn_; ++i) {
            pump_events();
            if (!drawn_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          pump_events();
        },
        2.0);
  }

  void run_tray(const std::string& label, std::function<void()> activate,
                std::function<void()> started) override {
    activate_ = std::move(activate);
    indicator_.reset(app_indicator_new("mon", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    set_icon();
    set_label(label);
    auto* start = new std::function<void()>(std::move(started));
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(data));
          (*run)();
          return G_SOURCE_REMOVE;
        },
        start);
    gtk_main();
  }

  void show_tray() override {
    on_window_thread_wait(
        [this] {
          if (indicator_) app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
        },
        2.0);
  }

  void set_tray_label(const std::string& label) override {
    on_window_thread_wait([this, label] { set_label(label); }, 2.0);
  }

  bool stop_tray() override {
    return on_window_thread_wait(
        [this] {
          if (indicator_) app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
          indicator_.reset();
          if (!icon_dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(icon_dir_, ignored);
          }
          pump_events();
          if (gtk_main_level() > 0) gtk_main_quit();
        },
        1.0);
  }

  std::string kernel_release() override {
    utsname names{};
    return uname(&names) == 0 ? names.release : "";
  }

  void start_program(const std::vector<std::string>& argv) override {
    std::vector<gchar*> args;
    for (const auto& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
    args.push_back(nullptr);
    GError* raw = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the program itself: no zombie is left.
    if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                       nullptr, &raw)) {
      GErrorPtr error(raw);
      throw std::runtime_error("cannot start " + argv.front() + ": " +
                               (error ? error->message : "unknown error"));
    }
  }

  void open_url(const std::string& url) override { start_program({"xdg-open", url}); }

 private:
  // Runs work on the window-system thread and waits for it (at most `limit` seconds when
  // positive). Returns false when it did not run in time.
  bool on_window_thread_wait(std::function<void()> work, double limit = 0) {
    if (on_window_thread()) {
      work();
      return true;
    }
    auto task = std::make_shared<Task>();
    task->work = std::move(work);
    g_idle_add(run_task, new std::shared_ptr<Task>(task));
    std::unique_lock<std::mutex> lock(task->mutex);
    if (limit <= 0) {
      task->done_cv.wait(lock, [&] { return task->done; });
      return true;
    }
    return task->done_cv.wait_for(lock, std::chrono::duration<double>(limit),
                                  [&] { return task->done; });
  }

  // Halvane.ico from the working directory, else the built-in image, saved where the tray
  // host can read it.
  void set_icon() {
    GError* raw = nullptr;
    GObjectPtr<GdkPixbuf> image(gdk_pixbuf_new_from_file("Halvane.ico", &raw));
    GErrorPtr error(raw);
    if (!image) image = built_in_image();
    if (!image) return;
    const char* runtime = g_get_user_runtime_dir();
    std::filesystem::path dir = std::filesystem::path(runtime != nullptr ? runtime : "/tmp") /
                                ("halvane-tray-" + std::to_string(getpid()));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return;
    const std::string file = (dir / "halvane-tray.png").string();
    raw = nullptr;
    if (!gdk_pixbuf_save(image.get(), file.c_str(), "png", &raw, nullptr)) {
      GErrorPtr save_error(raw);
      return;
    }
    icon_dir_ = dir.string();
    // Named by its full path, which the tray library shows as a file, rather than through an
    // icon theme path: with a theme path set, the library's fallback icon (used where no
    // status-notifier host runs) walks the theme's search path and was seen to crash there.
    app_indicator_set_icon_full(indicator_.get(), file.c_str(), "Halvane");
  }

  // A new menu with the one default item, and the title.
  void set_label(const std::string& label) {
    if (!indicator_) return;
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       auto* platform = static_cast<GtkPlatform*>(self);
                       if (platform->activate_) platform->activate_();
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(indicator_.get(), item);
    app_indicator_set_title(indicator_.get(), label.c_str());
  }

  std::thread::id window_thread_;
  GtkWidget* error_window_ = nullptr;  // owned by GTK (a top-level window)
  GtkWidget* label_ = nullptr;
  GObjectPtr<AppIndicator> indicator_;
  std::function<void()> activate_;
  std::string icon_dir_;
  bool drawn_ = false;  // the error window has been drawn since it was last shown
};

}  // namespace

}  // namespace halvane

// The module's one entry point, looked up by name when the program loads the module.
extern "C" __attribute__((visibility("default"))) halvane::DesktopPlatform* halvane_gtk_platform() {
  return new halvane::GtkPlatform();
}
