#pragma once
// The Preview page: a line synthesised exactly as a client would get it, by default voice,
// by airline binding or by a named voice, or a whole announcement (a chime and up to three
// languages) as the announcement route makes it; then played and kept for saving as WAV.
#include <QButtonGroup>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>

#include "cache/answer_cache.h"
#include "pages/page.h"
#include "pages/preview_logic.h"

namespace kavro {

class TPreviewPage : public TPage {
 public:
  explicit TPreviewPage(TPageContext& context);
  void Refresh() override {
    RefreshPreviewVoices();
    RefreshChimes();
  }
  void Retranslate() override;

  TPreviewMode Mode() const { return static_cast<TPreviewMode>(FModes->checkedId()); }
  void SetMode(TPreviewMode mode);
  void OnVoiceModeChange();
  void RefreshPreviewChoices();
  void RefreshPreviewVoices();
  void RefreshChimes();
  TPreviewChoice Choice() const;
  void SynthesizePreview(bool play);
  void OnSaveWavClick();
  // Speaks the preview text by this airline binding, as a client naming it would hear it.
  void PreviewAirline(const std::string& airline, const std::string& language, TTtsGender gender);
  // Speaks the preview text with this voice, or with the first entry when it is not listed.
  void PreviewVoice(const std::string& voiceId);
  const TBytes& LastWav() const { return FLastWav; }
  // A synthesis started here has not answered yet.
  bool Working() const { return FWorking; }

  QLabel* FLblText;
  QPlainTextEdit* FMemoText;
  QGroupBox* FGbVoiceMode;
  QButtonGroup* FModes;
  QLabel* FLblPvLang;
  QComboBox* FCbPvLang;
  QLabel* FLblPvGender;
  QComboBox* FCbPvGender;
  QLabel* FLblPvAirline;
  QComboBox* FCbPvAirline;
  QLabel* FLblPvVoice;
  QComboBox* FCbPvVoice;
  QLabel* FLblSpeedCaption;
  QSlider* FTbSpeed;
  QLabel* FLblSpeed;
  QPushButton* FBtnSynth;
  QPushButton* FBtnStopPlay;
  QPushButton* FBtnSaveWav;
  QLabel* FLblResult;
  QGroupBox* FGbAnnouncement;
  QLabel* FLblChime;
  QComboBox* FCbChime;
  QComboBox* FCbAnnLang[kPreviewAnnouncementLines];
  QLineEdit* FEdAnnText[kPreviewAnnouncementLines];

 private:
  void ShowSpeed();
  void SetWorking(bool working);
  // The answer of the synthesis started last, back on the window's thread.
  void ShowPreview(const TAnswer& answer, std::exception_ptr error, bool play);

  std::vector<std::string> FPvAirlines;
  std::vector<std::string> FChimeNames;  // by entry of FCbChime; "" for "no chime"
  TBytes FLastWav;  // empty until a synthesis succeeds, and again while the next one runs
  std::set<std::string> FVoicesBefore;  // the library's ids when the running synthesis began
  int FLastDurationMs = 0;
  bool FWorking = false;
};

}  // namespace kavro
