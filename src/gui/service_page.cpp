/*
 * Creates the widgets of the Service page and lays them out, with placeholder captions and no
 * signals connected. The widgets are public members, so the owner of the page sets their texts and
 * reacts to the buttons.
 */
#include "service_page.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace kavro {

namespace {

// Returns the same pointer with its own type, so a widget can be created, named and stored in one
// expression.
template <typename T>
T* Named(T* widget, const char* name) {
  widget->setObjectName(name);
  return widget;
}

}  // namespace

// Captions are the Chinese catalogue texts; the window translates them.
TServicePage::TServicePage(QWidget* parent) : QWidget(parent) {
  setObjectName("FPageService");
  FLblState = Named(new QLabel("状态：—"), "FLblState");
  // Works on a copy of the label's font, so family and size stay and only the weight changes.
  QFont bold = FLblState->font();
  bold.setBold(true);
  FLblState->setFont(bold);
  FLblEngine = Named(new QLabel("引擎：—"), "FLblEngine");
  FLblEngine->setWordWrap(true);
  FLblEndpoint = Named(new QLabel("接口地址"), "FLblEndpoint");
  FEdEndpoint = Named(new QLineEdit, "FEdEndpoint");
  // Read-only text can still be selected and copied.
  FEdEndpoint->setReadOnly(true);
  FBtnStart = Named(new QPushButton("启动"), "FBtnStart");
  FBtnStop = Named(new QPushButton("停止"), "FBtnStop");
  FBtnUnload = Named(new QPushButton("卸载模型"), "FBtnUnload");
  FBtnQuickModel = Named(new QPushButton("下载推荐模型"), "FBtnQuickModel");
  FBtnQuit = Named(new QPushButton("退出"), "FBtnQuit");
  FLblDownload = Named(new QLabel, "FLblDownload");
  FLblUsage = Named(new QLabel("客户端如何连接"), "FLblUsage");
  FMemoUsage = Named(new QPlainTextEdit, "FMemoUsage");
  FMemoUsage->setReadOnly(true);
  // Without wrapping, each command line of the usage text stays on one line and scrolls sideways.
  FMemoUsage->setLineWrapMode(QPlainTextEdit::NoWrap);
  FMemoUsage->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

  auto* endpoint = new QHBoxLayout;
  endpoint->addWidget(FLblEndpoint);
  endpoint->addWidget(FEdEndpoint, 1);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {FBtnStart, FBtnStop, FBtnUnload, FBtnQuickModel}) buttons->addWidget(b);
  // The stretch takes up the free width and pushes the quit button to the far edge, away from the
  // others.
  buttons->addStretch(1);
  buttons->addWidget(FBtnQuit);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(FLblState);
  layout->addWidget(FLblEngine);
  layout->addLayout(endpoint);
  layout->addLayout(buttons);
  layout->addWidget(FLblDownload);
  layout->addWidget(FLblUsage);
  layout->addWidget(FMemoUsage, 1);
}

}  // namespace kavro
