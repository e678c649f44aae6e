// The desktop platform on Windows, through the Win32 shell: message boxes (MessageBoxW), the
// error window (a hidden top-level window with a static label), the tray icon
// (Shell_NotifyIconW with a one-item menu) and the default browser (ShellExecuteW).
//
// Every window belongs to the thread that called init(). Calls from other threads post a
// message to the hidden window and, where they say so, wait for the window thread to answer.
#include <windows.h>
// shellapi.h needs the types windows.h declares.
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/win32_text.h"
#include "ui/desktop_platform.h"

namespace halvane {
namespace {

// Messages from WM_APP upwards are left to applications, so these cannot collide with the system's
// own. Each needs a value of its own, since handle() tells them apart by number alone.
constexpr UINT kShowError = WM_APP + 1;
constexpr UINT kTrayEvent = WM_APP + 2;
constexpr UINT kTrayLabel = WM_APP + 3;
constexpr UINT kTrayShow = WM_APP + 4;
constexpr UINT kTrayStop = WM_APP + 5;
constexpr UINT kMenuOpen = 1;
constexpr UINT kTrayId = 1;

class Win32Platform final : public DesktopPlatform {
 public:
  // DestroyWindow works only on the thread that created the window, so the object has to be
  // destroyed on the thread that called init(). The label goes with its parent window.
  ~Win32Platform() override {
    if (window_ != nullptr) ::DestroyWindow(window_);
  }

  // False makes decide_mode() choose console mode. The window is created without WS_VISIBLE and so
  // stays hidden until the first error is shown.
  bool init() override {
    instance_ = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW type{};
    type.cbSize = sizeof(type);
    type.lpfnWndProc = &Win32Platform::procedure;
    type.hInstance = instance_;
    type.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    type.lpszClassName = L"HalvaneWindow";
    // A class left registered by an earlier init() in this process is good enough, so only other
    // failures count.
    if (::RegisterClassExW(&type) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return false;
    }
    // The last argument hands this object to procedure(), which stores it when WM_NCCREATE
    // arrives, before this call returns.
    window_ = ::CreateWindowExW(0, L"HalvaneWindow", L"Halvane", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 480, 200, nullptr, nullptr, instance_, this);
    if (window_ == nullptr) return false;
    label_ = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT, 12, 12, 440, 140,
                               window_, nullptr, instance_, nullptr);
    // Until this is set, thread_ is 0, which is no thread's id, so on_window_thread() answers
    // false.
    thread_ = ::GetCurrentThreadId();
    return true;
  }

  bool on_window_thread() const override { return ::GetCurrentThreadId() == thread_; }

  // The null window filter takes messages for every window of the calling thread, and the loop
  // returns as soon as the queue is empty instead of waiting.
  void pump_events() override {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }

  // The box has no owner and MessageBoxW runs a message loop of its own on the calling thread, so
  // this works from threads other than the window thread and returns once the box is dismissed.
  void message_box(const std::string& title, const std::string& text) override {
    ::MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(),
                  MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
  }

  void show_error_window(const std::string& title, const std::string& text) override {
    {
      // The texts are left in members under the lock and the window thread reads them when
      // kShowError arrives. Two errors in quick succession may therefore both show the later text.
      std::lock_guard lock(mutex_);
      error_title_ = widen(title);
      error_text_ = widen(text);
    }
    ::PostMessageW(window_, kShowError, 0, 0);
  }

  // Must run on the thread that called init(), because GetMessageW delivers only messages of the
  // calling thread's windows.
  void run_tray(const std::string& label, std::function<void()> activate,
                std::function<void()> started) override {
    if (window_ == nullptr) throw std::runtime_error("no window system for a tray");
    // Set before the icon exists and then read only while this thread handles messages, so it
    // needs no lock.
    activate_ = std::move(activate);
    {
      std::lock_guard lock(mutex_);
      tray_label_ = widen(label);
      // Set before the starter thread runs, so that a stop_tray() called from there finds a
      // running tray. A kTrayStop posted before the loop begins waits in the queue.
      tray_running_ = true;
    }
    add_icon();
    std::thread starter;
    if (started) starter = std::thread(std::move(started));
    MSG message;
    // GetMessageW gives 0 for the WM_QUIT that kTrayStop causes and -1 on an error; both end the
    // loop.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    // Called before the lock below is taken, since icon_data() locks the same non-recursive mutex.
    // The icon is also removed before stop_tray() is told that the tray has ended.
    remove_icon();
    if (starter.joinable()) starter.join();
    std::lock_guard lock(mutex_);
    tray_running_ = false;
    tray_done_.notify_all();
  }

  void show_tray() override { ::PostMessageW(window_, kTrayShow, 0, 0); }

  void set_tray_label(const std::string& label) override {
    {
      std::lock_guard lock(mutex_);
      tray_label_ = widen(label);
    }
    ::PostMessageW(window_, kTrayLabel, 0, 0);
  }

  // True means that the loop ended and the removal of the icon was attempted; false means that no
  // tray was running or that 5 seconds passed without an answer.
  bool stop_tray() override {
    std::unique_lock lock(mutex_);
    if (!tray_running_ || window_ == nullptr) return false;
    ::PostMessageW(window_, kTrayStop, 0, 0);
    // The wait releases the mutex, which the window thread needs to remove the icon and clear
    // tray_running_.
    return tray_done_.wait_for(lock, std::chrono::seconds(5), [&] { return !tray_running_; });
  }

  // Major 10, minor 0 and build 19045 give "10.0.19045". The text holds only digits and dots, so
  // open_action() never finds "rpi" in it and goes on to open_url().
  std::string kernel_release() override {
    // RtlGetVersion reports the real version; GetVersionEx reports what the manifest allows.
    using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    auto get = ntdll == nullptr ? nullptr
                                : reinterpret_cast<RtlGetVersion>(reinterpret_cast<void*>(
                                      ::GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (get == nullptr || get(&info) != 0) return "";
    return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
           std::to_string(info.dwBuildNumber);
  }

  void start_program(const std::vector<std::string>& argv) override {
    if (argv.empty() || argv.front().empty()) throw std::runtime_error("no program to start");
    std::wstring parameters;
    for (size_t i = 1; i < argv.size(); ++i) {
      // The program name is passed to the shell separately, so only the arguments from index 1 are
      // quoted and joined with blanks.
      if (!parameters.empty()) parameters += L' ';
      append_quoted(parameters, widen(argv[i]));
    }
    shell_open(widen(argv.front()), parameters);
  }

  void open_url(const std::string& url) override { shell_open(widen(url), L""); }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    // Messages that arrive before WM_NCCREATE find no object and get the default handling.
    // WM_NCCREATE itself also goes on to DefWindowProcW, whose answer lets the creation continue.
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Platform*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr) {
      if (auto handled = self->handle(window, message, w, l); handled >= 0) return 0;
    }
    return ::DefWindowProcW(window, message, w, l);
  }

  // 0 when the message was handled here, -1 for the default handling.
  int handle(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
      case WM_CLOSE:  // the error window hides; it is shown again by the next error
        ::ShowWindow(window, SW_HIDE);
        return 0;
      case kShowError: {
        // Held across the window calls below; the messages they send back into procedure() take
        // the default branch, which does not lock.
        std::lock_guard lock(mutex_);
        ::SetWindowTextW(window, error_title_.c_str());
        ::SetWindowTextW(label_, error_text_.c_str());
        ::ShowWindow(window, SW_SHOWNORMAL);
        ::SetForegroundWindow(window);
        return 0;
      }
      case kTrayShow:
        add_icon();
        return 0;
      case kTrayLabel:
        modify_icon();
        return 0;
      case kTrayStop:
        ::PostQuitMessage(0);
        return 0;
      case kTrayEvent:
        // The shell puts the mouse message in the low word of l. A double click runs the action
        // directly, a right click opens the menu.
        if (LOWORD(l) == WM_LBUTTONDBLCLK) {
          if (activate_) activate_();
        } else if (LOWORD(l) == WM_RBUTTONUP || LOWORD(l) == WM_CONTEXTMENU) {
          show_menu(window);
        }
        return 0;
      case WM_COMMAND:
        if (LOWORD(w) == kMenuOpen && activate_) activate_();
        return 0;
      default:
        return -1;
    }
  }

  // Locks mutex_ to read the label, so no caller may hold it. The window handle and kTrayId
  // together tell the shell which icon is meant.
  NOTIFYICONDATAW icon_data(UINT flags) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window_;
    data.uID = kTrayId;
    data.uFlags = flags;
    data.uCallbackMessage = kTrayEvent;
    data.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
    std::lock_guard lock(mutex_);
    // A label too long for the tip field is cut to fit with its terminator instead of failing.
    wcsncpy_s(data.szTip, tray_label_.c_str(), _TRUNCATE);
    return data;
  }

  void add_icon() {
    NOTIFYICONDATAW data = icon_data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    // Adding fails when the icon is already there, as when kTrayShow follows the add in
    // run_tray(); the existing icon is then updated instead.
    if (!::Shell_NotifyIconW(NIM_ADD, &data)) ::Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  void modify_icon() {
    NOTIFYICONDATAW data = icon_data(NIF_TIP);
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  void remove_icon() {
    NOTIFYICONDATAW data = icon_data(0);
    ::Shell_NotifyIconW(NIM_DELETE, &data);
  }

  void show_menu(HWND window) {
    HMENU menu = ::CreatePopupMenu();
    if (menu == nullptr) return;
    std::wstring label;
    {
      // The label is copied so that the lock is not held while the menu is open, which lasts as
      // long as the user takes.
      std::lock_guard lock(mutex_);
      label = tray_label_;
    }
    ::AppendMenuW(menu, MF_STRING, kMenuOpen, label.c_str());
    ::SetMenuDefaultItem(menu, kMenuOpen, FALSE);
    POINT at;
    ::GetCursorPos(&at);
    ::SetForegroundWindow(window);
    ::TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
    ::DestroyMenu(menu);
  }

  static void shell_open(const std::wstring& target, const std::wstring& parameters) {
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", target.c_str(),
                        parameters.empty() ? nullptr : parameters.c_str(), nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success with a value above 32; a missing file, for example, gives 2
    // and so "(error 2)" in the message.
    if (result <= 32) {
      throw std::runtime_error("cannot open " + narrow(target) + " (error " +
                               std::to_string(result) + ")");
    }
  }

  HINSTANCE instance_ = nullptr;
  HWND window_ = nullptr;
  HWND label_ = nullptr;
  DWORD thread_ = 0;
  std::function<void()> activate_;

  std::mutex mutex_;
  std::condition_variable tray_done_;
  bool tray_running_ = false;
  std::wstring tray_label_;
  std::wstring error_title_;
  std::wstring error_text_;
};

}  // namespace

// Windows has no desktop module: the shell's calls are part of the program.
std::vector<std::string> desktop_module_paths() { return {}; }

std::unique_ptr<DesktopPlatform> make_desktop_platform() {
  return std::make_unique<Win32Platform>();
}

}  // namespace halvane
