#pragma once
// One page of the main window. A page builds and wires its own controls; the window calls
// these when something changed elsewhere, when the UI language changed, and every second.
#include <QString>
#include <QWidget>

#include "page_context.h"
#include "qt_text.h"

namespace kavro {

class TPage : public QWidget {
 public:
  explicit TPage(TPageContext& context) : FContext(context) {}
  // Shows what changed elsewhere (the library, the bindings, the settings).
  virtual void Refresh() {}
  // Texts that are not the captured design-time captions (list rows, composed labels).
  virtual void Retranslate() {}
  virtual void Tick() {}

 protected:
  TPageContext& FContext;
};

// Sets the object name the language switch finds the widget by.
template <typename T>
T* Named(T* widget, const char* name) {
  widget->setObjectName(name);
  return widget;
}

}  // namespace kavro
