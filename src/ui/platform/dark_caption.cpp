/*
 * Asks Windows for dark native title bars through a function looked up at run time. The event
 * filter passes each top-level widget whose native identifier changed to the stored function, so a
 * recreated window is treated again.
 */
#include "ui/platform/dark_caption.h"

#include <QEvent>
#include <QWidget>
#include <cstdint>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vx {

void _apply_dark_titlebar(QWidget* widget) {
#ifdef _WIN32
  if (!widget) return;
  HMODULE lib = LoadLibraryW(L"dwmapi");
  if (!lib) return;
  using SetAttr = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  // A system whose library lacks this entry point gives null, and the title bar stays as it is.
  auto set_attribute = reinterpret_cast<SetAttr>(GetProcAddress(lib, "DwmSetWindowAttribute"));
  if (set_attribute) {
    const std::int32_t dark = 1;
    constexpr DWORD kImmersiveDarkMode = 20;
    const auto hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(widget->winId()));
    set_attribute(hwnd, kImmersiveDarkMode, &dark, sizeof dark);  // result code not examined
  }
  FreeLibrary(lib);
#else
  (void)widget;
#endif
}

DarkTitleBarFilter::DarkTitleBarFilter(QObject* parent, ApplyFn apply)
    : QObject(parent), apply_(std::move(apply)) {}

bool DarkTitleBarFilter::eventFilter(QObject* obj, QEvent* event) {
  if (event->type() != QEvent::WinIdChange) return false;
  // Child widgets with native handles are skipped, as they have no title bar.
  if (auto* w = qobject_cast<QWidget*>(obj); w && w->isWindow() && apply_) apply_(w);
  return false;
}

}  // namespace vx
