// kavro: the tray application. One window per user and data folder; a second start with the
// same folder brings the first window forward and exits.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QMessageBox>
#include <memory>

#include "main_form.h"
#include "platform/memory.h"
#include "single_instance.h"

int main(int argc, char** argv) {
  using namespace kavro;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--home" && i + 1 < argc) setenv("KAVRO_HOME", argv[++i], 1);
  }
  TuneMemoryAllocator();
  RaiseOpenFileLimit();
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QApplication::setApplicationName("KAVRO");
  TSingleInstance single(TSingleInstance::NameFor(TAppConfig::DataDir()));
  if (single.AskRunningToShow()) return 0;
  std::unique_ptr<TMainForm> form;
  try {
    form = std::make_unique<TMainForm>();
  } catch (const std::exception& e) {  // a shared voice library that refuses this node
    std::fprintf(stderr, "kavro: %s\n", e.what());
    QMessageBox::critical(nullptr, "KAVRO", QString::fromStdString(e.what()));
    return 1;
  }
  if (!single.Listen([&form] { form->OnTrayClick(); }))
    std::fprintf(stderr, "kavro: cannot listen for later starts\n");
  form->show();
  return app.exec();
}
