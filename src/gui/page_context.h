#pragma once
// What every page works with: the parts of the node behind the window, the objects the
// window owns, the prompts, and the few things only the window can do.
#include <functional>
#include <string>

#include "app/node.h"
#include "clonepack/clone_pack.h"
#include "i18n/catalogue.h"
#include "page_table.h"
#include "prompts.h"
#include "qt_text.h"
#include "ui_bridge.h"
#include "wav_player.h"

namespace kavro {

class TPage;

struct TPageContext {
  TAppConfig& Config;
  TVoiceLibrary& Voices;
  TWavCache& Cache;
  TEngineSet& Engines;
  TChimeLibrary& Chimes;
  TTtsService& Service;
  TAnnouncer& Announcer;
  TTtsHttpServer& Http;
  TModelDownloader& Downloader;
  std::function<void()> ApplyConfig;  // carries changed settings into every part of the node
  TWavPlayer& Player;
  TUiBridge& Bridge;
  TPrompts& Prompts;
  std::function<void(TPageId)> ShowPage;
  std::function<void(const std::string&)> SetStatus;  // the status bar, until the next tick
  std::function<void()> LanguageChanged;             // after the UI language setting changed
  std::function<void()> VoicesChanged;               // the library or the bindings changed: every page refreshes
  std::function<void()> Quit;
  std::function<TPage&(TPageId)> PageOf;  // for what every page has (Refresh)
  // What one page asks of another.
  std::function<void(const std::string& airline, const std::string& language, TTtsGender gender)> PreviewAirline;
  std::function<void(const std::string& voiceId)> PreviewVoice;
  std::function<void(const std::vector<TModelVariant>& batch, const std::string& host, bool withTokenizer)> StartDownload;
  std::function<void()> StartService;
  std::function<void()> ComputeChoicesChanged;  // an engine package came or went

  void Notice(const std::string& text) const { Prompts.Notice(Q(text)); }
  bool Ask(const std::string& question) const { return Prompts.Question(Q(question)); }
  // Stores the settings and bindings; a failure is shown to the operator and gives false.
  bool SaveConfig() const {
    std::string error;
    if (Config.Save("", &error)) return true;
    Notice(Tr("无法保存设置:") + error);
    return false;
  }
  // A change of the voices or bindings; when the library refuses it (a shared library out of
  // reach, a voice gone meanwhile) the operator is told why and false comes back.
  template <typename Change>
  bool TryChange(Change change) const {
    try {
      change();
      return true;
    } catch (const ETtsError& e) {
      Notice(e.what());
      return false;
    }
  }
  // An import asks before it points the operator's bindings at other voices.
  TBindingConfirm AskBeforeRebinding() const {
    return [this](const std::vector<TBindingChange>& changes) { return Ask(BindingChangesQuestion(changes)); };
  }
};

}  // namespace kavro
