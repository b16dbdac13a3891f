/*
 * Lets the operator make a line or an announcement, hear it and save it. Choice() takes one
 * snapshot of the controls, and the requests, the template preview and the "changed since" test
 * all work from it. SynthesizePreview sends the request, and the answer comes back through the
 * bridge to ShowPreview on the window's thread, which keeps the clip for saving. The chime and
 * template boxes each have a list of names running beside them, with an empty name at row 0, so
 * box and list must be refilled together.
 */
#include "pages/preview_page.h"

#include <QScrollArea>

#include <algorithm>

#include <QApplication>
#include <QPointer>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "announce/announcer.h"
#include "i18n/catalogue.h"
#include "pages/selector_logic.h"
#include "pages/selectors.h"
#include "platform/durable_file.h"
#include "platform/files.h"

namespace kavro {

// Works in a fixed order: all controls, the layouts, the lists, the connections, then the first
// mode change. RefreshTemplates already ends in OnTemplateChange, which touches the template box,
// the slot form and the announcement rows, so these must exist before the lists are filled.
TPreviewPage::TPreviewPage(TPageContext& context) : TPage(context) {
  setObjectName("FPagePreview");
  FLblText = Named(new QLabel("文本"), "FLblText");
  FMemoText = Named(new QPlainTextEdit, "FMemoText");
  FGbVoiceMode = Named(new QGroupBox("怎样选音色"), "FGbVoiceMode");
  FModes = new QButtonGroup(this);
  // Two by two: the four fit the window's smallest width in every language.
  auto* modeRow = new QGridLayout(FGbVoiceMode);
  // The order must follow TPreviewMode: the row number becomes the button's id, and that id is
  // looked up by mode, as with pmDefault below. A new mode belongs at the same place in both.
  const char* const modes[][2] = {{"默认(语言 + 性别)", "FRbModeDefault"},
                                  {"按航司(广播)", "FRbModeAirline"},
                                  {"直接指定音色", "FRbModeVoice"},
                                  {"广播词(提示音 + 多种语言)", "FRbModeAnnouncement"}};
  for (int i = 0; i < 4; ++i) {
    auto* radio = Named(new QRadioButton(modes[i][0]), modes[i][1]);
    FModes->addButton(radio, i);
    // Buttons 0 and 1 go to the first row, 2 and 3 to the second.
    modeRow->addWidget(radio, i / 2, i % 2);
  }
  // Column 2 holds nothing; it takes the spare width so the buttons stay together on the left.
  modeRow->setColumnStretch(2, 1);
  FModes->button(pmDefault)->setChecked(true);
  FLblPvLang = Named(new QLabel("语言"), "FLblPvLang");
  FCbPvLang = Named(new QComboBox, "FCbPvLang");
  FLblPvGender = Named(new QLabel("性别"), "FLblPvGender");
  FCbPvGender = Named(new QComboBox, "FCbPvGender");
  FLblPvAirline = Named(new QLabel("航司"), "FLblPvAirline");
  FCbPvAirline = Named(new QComboBox, "FCbPvAirline");
  FLblPvVoice = Named(new QLabel("音色"), "FLblPvVoice");
  FCbPvVoice = Named(new QComboBox, "FCbPvVoice");
  FLblSpeedCaption = Named(new QLabel("语速"), "FLblSpeedCaption");
  FTbSpeed = Named(new QSlider(Qt::Horizontal), "FTbSpeed");
  // Percent of normal speed: 50 is half, 200 is double. BuildPreviewRequest and ShowSpeed both
  // divide by 100.
  FTbSpeed->setRange(50, 200);
  FTbSpeed->setTickInterval(10);
  FTbSpeed->setTickPosition(QSlider::TicksBelow);
  FTbSpeed->setValue(100);
  FLblSpeed = new QLabel;
  FBtnSynth = Named(new QPushButton("合成并播放"), "FBtnSynth");
  FBtnStopPlay = Named(new QPushButton("停止播放"), "FBtnStopPlay");
  FBtnSaveWav = Named(new QPushButton("另存为 WAV"), "FBtnSaveWav");
  FBtnSaveWav->setEnabled(false);  // until a line has been made
  FLblResult = Named(new QLabel("还没有合成过。"), "FLblResult");
  FLblResult->setWordWrap(true);
  FGbAnnouncement = Named(new QGroupBox("广播词"), "FGbAnnouncement");
  FLblChime = Named(new QLabel("提示音"), "FLblChime");
  FCbChime = Named(new QComboBox, "FCbChime");
  FLblTemplate = Named(new QLabel("模板"), "FLblTemplate");
  FCbTemplate = Named(new QComboBox, "FCbTemplate");
  auto* announcement = new QGridLayout(FGbAnnouncement);
  announcement->addWidget(FLblTemplate, 0, 0);
  announcement->addWidget(FCbTemplate, 0, 1);
  announcement->addWidget(FLblChime, 1, 0);
  announcement->addWidget(FCbChime, 1, 1);
  // The languages the rows start with; the operator can change each. There must be one for each of
  // the kPreviewAnnouncementLines rows, as a missing one would be a null pointer.
  const char* const rowLanguages[kPreviewAnnouncementLines] = {"zh", "en", "ja"};
  for (int i = 0; i < kPreviewAnnouncementLines; ++i) {
    const QString n = QString::number(i + 1);
    // The name is built in a temporary that lives until the end of this statement, long enough
    // because the widget keeps its own copy.
    FCbAnnLang[i] = Named(new QComboBox, ("FCbAnnLang" + n).toStdString().c_str());
    FEdAnnText[i] = Named(new QLineEdit, ("FEdAnnText" + n).toStdString().c_str());
    FillLanguageCombo(FCbAnnLang[i]);
    SelectLanguage(FCbAnnLang[i], rowLanguages[i]);
    announcement->addWidget(FCbAnnLang[i], i + 2, 0);
    announcement->addWidget(FEdAnnText[i], i + 2, 1);
  }
  FTemplateBox = Named(new QWidget, "FTemplateBox");
  auto* templateRows = new QVBoxLayout(FTemplateBox);
  templateRows->setContentsMargins(0, 0, 0, 0);
  FTemplateSlots = new QFormLayout;
  FEdTplLanguages = Named(new QLineEdit, "FEdTplLanguages");
  FEdTplLanguages->setText("zh, en, ja");  // language codes, the same in every language of the window
  // This row stays in the form for good. Slot rows are inserted above it, and OnTemplateChange
  // clears the form down to one row on the understanding that this is the one left.
  FTemplateSlots->addRow(Named(new QLabel("语言顺序"), "FLblTplLanguages"), FEdTplLanguages);
  FMemoTplPreview = Named(new QPlainTextEdit, "FMemoTplPreview");
  FMemoTplPreview->setReadOnly(true);
  FMemoTplPreview->setMinimumHeight(60);
  FBtnAddPlace = Named(new QPushButton("添加地名…"), "FBtnAddPlace");
  FBtnAddPlace->setVisible(false);  // while a slot names a place places.json lacks
  auto* placeRow = new QHBoxLayout;
  placeRow->addStretch(1);
  placeRow->addWidget(FBtnAddPlace);
  templateRows->addLayout(FTemplateSlots);
  templateRows->addLayout(placeRow);
  templateRows->addWidget(FMemoTplPreview, 1);
  // Rows 0 and 1 hold the template and the chime, 2 to 4 the typed lines, so the template box
  // lands in row 5 across both columns.
  announcement->addWidget(FTemplateBox, kPreviewAnnouncementLines + 2, 0, 1, 2);
  announcement->setColumnStretch(1, 1);
  announcement->setRowStretch(kPreviewAnnouncementLines + 2, 1);

  auto* choices = new QGridLayout;
  choices->addWidget(FLblPvLang, 0, 0);
  choices->addWidget(FCbPvLang, 0, 1);
  choices->addWidget(FLblPvGender, 0, 2);
  choices->addWidget(FCbPvGender, 0, 3);
  choices->addWidget(FLblPvAirline, 1, 0);
  choices->addWidget(FCbPvAirline, 1, 1);
  choices->addWidget(FLblPvVoice, 1, 2);
  choices->addWidget(FCbPvVoice, 1, 3);
  choices->addWidget(FLblSpeedCaption, 2, 0);
  choices->addWidget(FTbSpeed, 2, 1, 1, 2);
  choices->addWidget(FLblSpeed, 2, 3);
  choices->setColumnStretch(1, 1);
  choices->setColumnStretch(3, 1);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {FBtnSynth, FBtnStopPlay, FBtnSaveWav}) buttons->addWidget(b);
  buttons->addStretch(1);
  // The announcement's fields scroll at the window's smallest size instead of squeezing.
  FAnnouncementScroll = Named(new QScrollArea, "FAnnouncementScroll");
  // The scroll area takes ownership of the group box. Showing or hiding the announcement fields is
  // done on the scroll area, not on the box inside it.
  FAnnouncementScroll->setWidget(FGbAnnouncement);
  FAnnouncementScroll->setWidgetResizable(true);
  FAnnouncementScroll->setFrameShape(QFrame::NoFrame);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(FLblText);
  layout->addWidget(FMemoText, 1);
  layout->addWidget(FAnnouncementScroll, 1);
  layout->addWidget(FGbVoiceMode);
  layout->addLayout(choices);
  layout->addLayout(buttons);
  layout->addWidget(FLblResult);

  // Filled before the signals are connected, so the handlers do not run on half-filled lists. The
  // voice box is not filled here but by RefreshPreviewVoices.
  FillLanguageCombo(FCbPvLang);
  FillGenderCombo(FCbPvGender);
  RefreshChimes();
  RefreshTemplates();
  ShowSpeed();
  // "activated" comes only from the operator's own choice. Code that sets this box must call
  // OnTemplateChange itself, as RefreshTemplates and SelectTemplate do.
  connect(FCbTemplate, &QComboBox::activated, this, [this] { OnTemplateChange(); });
  connect(FEdTplLanguages, &QLineEdit::textChanged, this, [this] { ShowTemplatePreview(); });
  connect(FBtnAddPlace, &QPushButton::clicked, this, [this] { OnAddPlaceClick(); });
  connect(FModes, &QButtonGroup::idClicked, this, [this] { OnVoiceModeChange(); });
  // Unlike "activated", this also fires when code changes the language, so the gender choices
  // follow either way.
  connect(FCbPvLang, &QComboBox::currentTextChanged, this, [this] { RefreshPreviewChoices(); });
  connect(FCbPvAirline, &QComboBox::activated, this, [this] { RefreshPreviewChoices(); });
  connect(FTbSpeed, &QSlider::valueChanged, this, [this] { ShowSpeed(); });
  connect(FBtnSynth, &QPushButton::clicked, this, [this] { SynthesizePreview(true); });
  connect(FBtnStopPlay, &QPushButton::clicked, this, [this] { FContext.Player.Stop(); });
  connect(FBtnSaveWav, &QPushButton::clicked, this, [this] { OnSaveWavClick(); });
  // Gives the controls their first visible and enabled state, which nothing above has set for the
  // mode.
  OnVoiceModeChange();
}

// Lists with translated entries are filled again rather than renamed in place.
void TPreviewPage::Retranslate() {
  FillLanguageCombo(FCbPvLang);
  for (QComboBox* box : FCbAnnLang) FillLanguageCombo(box);
  for (QLineEdit* edit : FEdAnnText) edit->setPlaceholderText(Q(Tr("这一种语言的广播词")));
  RefreshChimes();
  RefreshTemplates();
  ShowSpeed();
  RefreshPreviewVoices();
  // The summary of a clip that was already made stays in the words it was written in.
  if (FLastWav.empty()) FLblResult->setText(Q(Tr("还没有合成过。")));
}

void TPreviewPage::ShowSpeed() { FLblSpeed->setText(Q(TrFormat("%.2f ×", FTbSpeed->value() / 100.0))); }

// Checking a button from code does not send idClicked, so the mode change is run by hand.
void TPreviewPage::SetMode(TPreviewMode mode) {
  FModes->button(mode)->setChecked(true);
  OnVoiceModeChange();
}

// Decides from the mode alone what is shown and enabled, so it can be called again at any time.
// The typed text and the announcement fields take turns in the same space.
void TPreviewPage::OnVoiceModeChange() {
  const bool byVoice = Mode() == pmVoice;
  const bool announcing = Mode() == pmAnnouncement;
  FLblText->setVisible(!announcing);
  FMemoText->setVisible(!announcing);
  FAnnouncementScroll->setVisible(announcing);
  OnTemplateChange();
  // Each row of an announcement names its own language.
  FLblPvLang->setEnabled(!byVoice && !announcing);
  FCbPvLang->setEnabled(!byVoice && !announcing);
  FLblPvGender->setEnabled(!byVoice);
  FCbPvGender->setEnabled(!byVoice);
  FLblPvVoice->setEnabled(byVoice);
  FCbPvVoice->setEnabled(byVoice);
  // Only the label is set here. The airline box also depends on whether an airline is known, so
  // RefreshPreviewChoices decides that.
  FLblPvAirline->setEnabled(Mode() == pmAirline);
  // An announcement's lines go by their languages and the gender, as a client's would: the
  // selectors it does not use are not shown.
  for (QWidget* w : std::initializer_list<QWidget*>{FLblPvVoice, FCbPvVoice, FLblPvAirline, FCbPvAirline, FLblPvLang, FCbPvLang})
    w->setVisible(!announcing);
  // Entering "name a voice" on the automatic entry picks the first real voice.
  if (byVoice && FCbPvVoice->currentIndex() <= 0 && FCbPvVoice->count() > 1) FCbPvVoice->setCurrentIndex(1);
  // Comes last because the airline box and the gender choices depend on the mode and the
  // selections made above.
  RefreshPreviewChoices();
}

// Reads the airlines afresh, then narrows the genders to those available for the airline and
// language chosen. Outside the airline mode an empty airline is passed.
void TPreviewPage::RefreshPreviewChoices() {
  FPvAirlines = FContext.Config.KnownAirlines();
  // With no airline known the box shows one explaining row that has no counterpart in FPvAirlines.
  // That is why the list is tested for being empty before the box's row is used as an index.
  RefillCombo(FCbPvAirline, FPvAirlines.empty() ? std::vector<std::string>{Tr("(先到“广播”页绑定一个航司)")} : FPvAirlines);
  FCbPvAirline->setEnabled(Mode() == pmAirline && !FPvAirlines.empty());
  const std::string chosenAirline = Mode() == pmAirline && !FPvAirlines.empty() ? FPvAirlines[FCbPvAirline->currentIndex()] : "";
  FillGenderCombo(FCbPvGender,
                  GenderChoices(FContext.Voices.AvailableGenders(chosenAirline, ComboLanguageCode(FCbPvLang))));
}

void TPreviewPage::RefreshChimes() {
  FChimeNames = {""};
  std::vector<std::string> entries{Tr("(不加提示音)")};
  for (const TChimeInfo& chime : FContext.Chimes.List()) {
    // A chime with an error is left out of both lists, which keeps the row numbers of box and
    // names equal.
    if (!chime.Error.empty()) continue;
    FChimeNames.push_back(chime.Name);
    entries.push_back(chime.Name);
  }
  // Must be read before the refill, which always leaves at least one row. So only the very first
  // fill moves to a real chime, and a later "no chime" is respected.
  const bool first = FCbChime->count() == 0;
  RefillCombo(FCbChime, entries);
  if (first && FCbChime->count() > 1) FCbChime->setCurrentIndex(1);  // a chime unless the operator says none
}

void TPreviewPage::RefreshTemplates() {
  const int at = FCbTemplate->currentIndex();
  // The selection is carried over by name, because rows can shift: if an earlier template has
  // gone, the one at row 3 is now at row 2. It has to be looked up before the name list is
  // replaced.
  const std::string chosen = at > 0 && at < static_cast<int>(FTemplateNames.size()) ? FTemplateNames[at] : "";
  FTemplateNames = {""};
  std::vector<std::string> entries{Tr("(自己写每种语言的广播词)")};
  FTemplates = LoadTemplates(TemplatesFolder());
  for (const auto& [name, announcement] : FTemplates) {
    if (!announcement.Error.empty()) continue;
    FTemplateNames.push_back(name);
    entries.push_back(TemplateCaption(name));
  }
  RefillCombo(FCbTemplate, entries);
  const auto kept = std::find(FTemplateNames.begin(), FTemplateNames.end(), chosen);
  // A template that has disappeared or can no longer be read falls back to row 0, the typed rows.
  FCbTemplate->setCurrentIndex(kept == FTemplateNames.end() ? 0 : static_cast<int>(kept - FTemplateNames.begin()));
  // Needed even when the same template stays selected: it was loaded again, and its slots may
  // differ.
  OnTemplateChange();
}

// Rebuilds the form for the selected template, or brings back the typed rows at row 0. The old
// texts are put into FSlotValues before the fields are removed, so a slot that two templates share
// keeps its text when switching between them.
void TPreviewPage::OnTemplateChange() {
  const int at = FCbTemplate->currentIndex();
  const std::string name = at > 0 && at < static_cast<int>(FTemplateNames.size()) ? FTemplateNames[at] : "";
  const bool byTemplate = !name.empty();
  for (int i = 0; i < kPreviewAnnouncementLines; ++i) {
    FCbAnnLang[i]->setVisible(!byTemplate);
    FEdAnnText[i]->setVisible(!byTemplate);
  }
  FTemplateBox->setVisible(byTemplate);
  // The slots' fields: one per slot of this template, with what was typed for it before.
  for (const auto& [slot, edit] : FSlotEdits) FSlotValues[slot] = edit->text().toStdString();
  while (FTemplateSlots->rowCount() > 1) FTemplateSlots->removeRow(0);
  // Removing a form row deletes its field, so the pointers held here are dead and must go.
  FSlotEdits.clear();
  if (!byTemplate) return;
  const auto found = FTemplates.find(name);
  if (found == FTemplates.end()) return;
  int row = 0;
  for (const std::string& slot : found->second.Slots) {
    // A slot seen for the first time gets an empty entry and starts blank. The text is set before
    // the signal is connected, so filling the form does not compute a preview for each field.
    auto* edit = Named(new QLineEdit(Q(FSlotValues[slot])), ("FEdSlot_" + slot).c_str());
    connect(edit, &QLineEdit::textChanged, this, [this] { ShowTemplatePreview(); });
    FTemplateSlots->insertRow(row++, Q(SlotCaption(slot)), edit);
    FSlotEdits.emplace_back(slot, edit);
  }
  const auto chime = std::find(FChimeNames.begin(), FChimeNames.end(), found->second.Chime);
  // The template's own chime is taken only when a different template comes up. A refresh or a mode
  // change runs through here too and must not undo the operator's choice. A chime that is not
  // listed leaves the selection alone.
  if (name != FShownTemplate && chime != FChimeNames.end())
    FCbChime->setCurrentIndex(static_cast<int>(chime - FChimeNames.begin()));
  FShownTemplate = name;
  ShowTemplatePreview();
}

// Null when the shown template has no such slot. The pointer holds only until the next
// OnTemplateChange, which deletes the fields.
QLineEdit* TPreviewPage::SlotEdit(const std::string& slot) const {
  for (const auto& [name, edit] : FSlotEdits)
    if (name == slot) return edit;
  return nullptr;
}

// The choice must name a listed template. The place names are read from their file on each call,
// so a place added a moment ago counts at once. Callers have to catch ETtsError, since a value or
// place that does not fit is reported by throwing.
TFilledTemplate TPreviewPage::FilledTemplate(const TPreviewChoice& choice) const {
  const bool digitForms = FContext.Config.With([](const TSettings& s) { return s.AviationDigitForms; });
  // Only templates read without fault are listed, so the chosen one is there.
  return FillTemplate(FTemplates.at(choice.Template), PreviewTemplateRequest(choice), LoadPlaceNames(PlacesFile()),
                      digitForms, FContext.Config.AirlinesSnapshot());
}

void TPreviewPage::ShowTemplatePreview() {
  const TPreviewChoice choice = Choice();
  // Cleared first, so the add button cannot keep offering a place that an earlier text lacked.
  FMissingPlace.reset();
  FBtnAddPlace->setVisible(false);
  if (choice.Template.empty()) return;
  try {
    FMemoTplPreview->setPlainText(Q(TemplatePreviewText(FilledTemplate(choice))));
  } catch (const EMissingPlace& e) {
    FMissingPlace = e.Place;
    FBtnAddPlace->setVisible(true);
    FMemoTplPreview->setPlainText(Q(MissingPlaceText(e.Place, e.Language)));
  } catch (const ETtsError& e) {
    FMemoTplPreview->setPlainText(Q(e.what()));
  }
}

// An empty name matches row 0 and goes back to the typed rows. On false nothing on the page has
// changed.
bool TPreviewPage::SelectTemplate(const std::string& name) {
  const auto found = std::find(FTemplateNames.begin(), FTemplateNames.end(), name);
  if (found == FTemplateNames.end()) return false;
  FCbTemplate->setCurrentIndex(static_cast<int>(found - FTemplateNames.begin()));
  OnTemplateChange();
  return true;
}

void TPreviewPage::OnAddPlaceClick() {
  if (!FMissingPlace) return;
  // A copy goes to the dialog, so cancelling leaves the remembered place as it was.
  TPlaceEntry entry = *FMissingPlace;
  if (!FContext.Prompts.PlaceNames(entry)) return;
  try {
    AddPlaceNames(PlacesFile(), entry);
  } catch (const ETtsError& e) {
    FContext.Notice(e.what());
    return;
  }
  FContext.SetStatus(TrFormat("已把 %s 加进 places.json", UpperAscii(Trim(entry.Code))));
  // Fills the template again with the new entry: the button goes away, or the next missing place
  // is reported.
  ShowTemplatePreview();
}

// The genders on offer depend on the voices, so they are renewed along with the voice list.
void TPreviewPage::RefreshPreviewVoices() {
  FillVoiceCombo(FCbPvVoice, VoiceEntries(FContext.Voices.All(), true));
  RefreshPreviewChoices();
}

// Collects nearly every control whatever the mode, because OnSaveWavClick compares two snapshots
// to notice a change. The airline is taken only in the airline mode, and stays empty when none is
// known.
TPreviewChoice TPreviewPage::Choice() const {
  TPreviewChoice choice;
  choice.Mode = Mode();
  choice.Text = FMemoText->toPlainText().toStdString();
  choice.SpeedPosition = FTbSpeed->value();
  if (choice.Mode == pmAirline && !FPvAirlines.empty() && FCbPvAirline->currentIndex() >= 0)
    choice.Airline = FPvAirlines[FCbPvAirline->currentIndex()];
  choice.Language = ComboLanguageCode(FCbPvLang);
  choice.Gender = ComboGender(FCbPvGender);
  choice.VoiceId = ComboVoiceId(FCbPvVoice);
  const int chime = FCbChime->currentIndex();
  if (chime >= 0 && chime < static_cast<int>(FChimeNames.size())) choice.Chime = FChimeNames[chime];
  for (int i = 0; i < kPreviewAnnouncementLines; ++i)
    choice.Lines.emplace_back(ComboLanguageCode(FCbAnnLang[i]), FEdAnnText[i]->text().toStdString());
  const int at = FCbTemplate->currentIndex();
  // Row 0 and an empty selection both leave the name empty, which stands for the typed rows.
  if (at > 0 && at < static_cast<int>(FTemplateNames.size())) choice.Template = FTemplateNames[at];
  for (const auto& [slot, edit] : FSlotEdits) choice.Slots[slot] = edit->text().toStdString();
  choice.TemplateLanguages = FEdTplLanguages->text().toStdString();
  return choice;
}

// Builds and checks first, then marks the page as working, then sends. A refusal in the first part
// leaves the previous clip and its summary untouched.
void TPreviewPage::SynthesizePreview(bool play) {
  const TPreviewChoice choice = Choice();
  const bool announcing = choice.Mode == pmAnnouncement;
  TAnnouncement announcement;
  try {
    // Filling a template can throw, which is shown as a notice before anything has been sent.
    announcement = announcing && !choice.Template.empty() ? PreviewTemplateAnnouncement(FilledTemplate(choice))
                                                          : BuildPreviewAnnouncement(choice);
  } catch (const ETtsError& e) {
    FContext.Notice(e.what());
    return;
  }
  const TTtsRequest request = BuildPreviewRequest(choice);
  const bool anyLine = std::any_of(announcement.Parts.begin(), announcement.Parts.end(),
                                   [](const TAnnouncementPart& p) { return p.Kind == apLine; });
  // A chime alone is not enough: with a chime chosen and all three rows blank the only part is the
  // chime, and the operator is asked for text.
  if (announcing ? !anyLine : request.Text.empty()) {
    FContext.Notice(Tr("先输入要合成的文字。"));
    return;
  }
  if (FWorking) return;
  // The service answers on its own threads; the window stays responsive and takes the answer
  // through the bridge, which drops it once the window is gone.
  FLastWav.clear();  // a failure never leaves an older clip to be saved as this one
  // Both snapshots belong to the request being sent: the choice is compared when saving, and the
  // voice ids show afterwards which voices appeared during the synthesis.
  FMadeFrom = choice;
  FVoicesBefore = VoiceIds(FContext.Voices.All());
  SetWorking(true);
  // The callback may run on another thread, so it only posts and touches no widget. Whether the
  // page still exists is tested inside the posted part, on the window's thread. It captures the
  // poster itself, not the page's context.
  TAnswerDone done = [post = FContext.Bridge.Poster(), self = QPointer<TPreviewPage>(this), play](
                         TAnswer answer, std::exception_ptr error) {
    post([self, answer = std::move(answer), error, play] {
      if (self) self->ShowPreview(answer, error, play);
    });
  };
  try {
    if (announcing)
      FContext.Announcer.AnnounceAsync(announcement, std::move(done));
    else
      FContext.Service.SynthesizeAsync(request, std::move(done));
  } catch (...) {
    // A request that fails to start takes the same way as a failed answer; otherwise the page
    // would stay in the working state.
    ShowPreview(nullptr, std::current_exception(), play);
  }
}

void TPreviewPage::SetWorking(bool working) {
  FWorking = working;
  FBtnSynth->setEnabled(!working);
  // Looks at FLastWav, so a new clip has to be stored before this is called with false.
  FBtnSaveWav->setEnabled(!working && !FLastWav.empty());
  if (working) FLblResult->setText(Q(Tr("正在合成…")));
}

// Runs on the window's thread. A passed error and a missing answer are both turned into an
// exception, so a single branch handles failure; FLastWav was emptied at the start, which keeps
// saving disabled there.
void TPreviewPage::ShowPreview(const TAnswer& answer, std::exception_ptr error, bool play) {
  try {
    if (error) std::rethrow_exception(error);
    if (!answer) throw std::runtime_error(Tr("引擎返回了空的音频"));
  } catch (const std::exception& e) {
    SetWorking(false);
    FLblResult->setText(Q(Tr("合成失败:") + e.what()));
    FContext.Notice(e.what());
    return;
  }
  // Stored ahead of SetWorking, which enables the save button only when there is a clip.
  FLastWav = answer->Audio;
  FLastDurationMs = answer->DurationMs;
  SetWorking(false);
  const std::string name = VoiceNamesOf(answer->VoiceId, FContext.Voices.All());
  std::string text = PreviewResultText(*answer, name) + CreatedVoicesText(FVoicesBefore, FContext.Voices.All());
  // Failed playback only adds a remark to the summary; the clip is kept and can still be saved.
  if (play && !FContext.Player.Play(FLastWav, FLastDurationMs)) text += Tr(" —— 但播放失败了");
  FLblResult->setText(Q(text));
  // The synthesis may have created default voices, which other parts of the window list.
  FContext.VoicesChanged();
}

// The order counts. SetMode reloads the airline list, so the lookup comes after it, and the gender
// comes last because RefreshPreviewChoices fills that box again. An unknown airline selects the
// first row.
void TPreviewPage::PreviewAirline(const std::string& airline, const std::string& language, TTtsGender gender) {
  SetMode(pmAirline);
  const auto it = std::find(FPvAirlines.begin(), FPvAirlines.end(), airline);
  FCbPvAirline->setCurrentIndex(it == FPvAirlines.end() ? 0 : static_cast<int>(it - FPvAirlines.begin()));
  SelectLanguage(FCbPvLang, language);
  RefreshPreviewChoices();  // the gender choices follow airline and language
  SelectGender(FCbPvGender, gender);
  SynthesizePreview(true);
}

void TPreviewPage::PreviewVoice(const std::string& voiceId) {
  SetMode(pmVoice);
  // SetMode may already have moved the box to the first real voice. An unknown id is put back to
  // the automatic entry, so that no unrelated voice speaks under its name.
  if (!SelectVoiceById(FCbPvVoice, voiceId)) FCbPvVoice->setCurrentIndex(0);
  SynthesizePreview(true);
}

void TPreviewPage::OnSaveWavClick() {
  if (FLastWav.empty()) {
    FContext.Notice(Tr("还没有合成任何音频。"));
    return;
  }
  // What is saved is the line as it was made: said when the form has changed since.
  if (Choice() != FMadeFrom && !FContext.Ask(Tr("合成之后文字或选项改过了:保存的会是改之前的那一句。仍然保存吗?")))
    return;
  const QString chosen = FContext.Prompts.SaveFile(Q(Tr("WAV 文件 (*.wav)")), "kavro.wav");
  // An empty name means the dialog was cancelled.
  if (chosen.isEmpty()) return;
  const std::string file = WavFileName(chosen.toStdString());
  try {
    // A failed write ends in a notice. The clip stays in memory, so saving can be tried again with
    // another name.
    TDurableFile::WriteNow(file, BytesView(FLastWav));
    FContext.SetStatus(TrFormat("已保存到 %s", file));
  } catch (const std::exception& e) {
    FContext.Notice(e.what());
  }
}

}  // namespace kavro
