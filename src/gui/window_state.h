#pragma once
// Where the window was and which page it showed, kept in "window.json" in the data folder so
// that every installation remembers its own.
#include <string>

#include <QByteArray>

namespace kavro {

struct TWindowState {
  QByteArray Geometry;  // QWidget::saveGeometry()
  int Page = -1;        // the page's position in the page table; -1: none remembered
};

std::string WindowStatePath();
// Nothing remembered (or a file that cannot be read) gives the empty state.
TWindowState LoadWindowState(const std::string& path);
// Logs and goes on when the file cannot be written: a window that forgets its place loses nothing.
void SaveWindowState(const std::string& path, const TWindowState& state);

}  // namespace kavro
