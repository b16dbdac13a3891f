#pragma once
#include <optional>
// The Preview page: a line synthesised exactly as a client would get it, by default voice,
// by airline binding or by a named voice, or a whole announcement (a chime and up to three
// languages) as the announcement route makes it; then played and kept for saving as WAV.
#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QRadioButton>
#include <QSlider>

#include <map>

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
    RefreshTemplates();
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
  // An announcement from a template: its slots, the languages, and the texts as they will be spoken.
  QLabel* FLblTemplate;
  QComboBox* FCbTemplate;  // entry 0: the rows written by hand
  QWidget* FTemplateBox;
  QFormLayout* FTemplateSlots;
  QLineEdit* FEdTplLanguages;
  QPlainTextEdit* FMemoTplPreview;
  void RefreshTemplates();
  void OnTemplateChange();
  // Shows the chosen template filled in as it will be spoken, or what is missing.
  void ShowTemplatePreview();
  // The field of a slot of the chosen template; nullptr when it has no such slot.
  QLineEdit* SlotEdit(const std::string& slot) const;
  // Chooses the template of that name; false when there is none.
  bool SelectTemplate(const std::string& name);
  // Asks for the names of the place a slot lacks and stores them in places.json.
  void OnAddPlaceClick();
  QPushButton* FBtnAddPlace;
  QScrollArea* FAnnouncementScroll;

 private:
  void ShowSpeed();
  void SetWorking(bool working);
  // The chosen template filled in as the template route would; raises ETtsError naming what is missing.
  TFilledTemplate FilledTemplate(const TPreviewChoice& choice) const;
  // The answer of the synthesis started last, back on the window's thread.
  void ShowPreview(const TAnswer& answer, std::exception_ptr error, bool play);

  std::vector<std::string> FPvAirlines;
  std::vector<std::string> FChimeNames;  // by entry of FCbChime; "" for "no chime"
  std::vector<std::string> FTemplateNames;  // by entry of FCbTemplate; "" for the rows
  std::map<std::string, TAnnouncementTemplate> FTemplates;  // as read by the last RefreshTemplates
  std::vector<std::pair<std::string, QLineEdit*>> FSlotEdits;  // the chosen template's slots
  std::map<std::string, std::string> FSlotValues;  // what was typed, kept when the template changes
  std::optional<TPlaceEntry> FMissingPlace;  // the place the shown template lacks a name for
  std::string FShownTemplate;  // whose fields are shown; its chime is chosen once, when it is picked
  TBytes FLastWav;  // empty until a synthesis succeeds, and again while the next one runs
  TPreviewChoice FMadeFrom;  // the form as it was when FLastWav was asked for
  std::set<std::string> FVoicesBefore;  // the library's ids when the running synthesis began
  int FLastDurationMs = 0;
  bool FWorking = false;
};

}  // namespace kavro
