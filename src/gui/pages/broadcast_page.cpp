/*
 * Lists airline bindings and per-language defaults in two trees, with one row of boxes below the
 * first tree as editor for both. Each row stores its whole binding key, and handlers split that
 * key instead of reading the shown texts. Selecting a row loads its values into the boxes. A
 * change made here is checked, run through TryChange, then passed to Saved, which stores the
 * settings and announces the change so that the lists are rebuilt. Clone pack export and import
 * report through prompts and show a wait cursor while they work.
 */
#include "pages/broadcast_page.h"
#include "i18n/value_texts.h"

#include <QApplication>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "clonepack/clone_pack.h"
#include "i18n/catalogue.h"
#include "pages/broadcast_logic.h"
#include "pages/selector_logic.h"
#include "pages/selectors.h"
#include "types/names.h"

namespace kavro {

// Builds the widgets without a parent and leaves both trees empty until RefreshBroadcastList runs.
// Some object names differ from the field names, such as FLblBcLang for FLblLang, so a lookup by
// object name has to use the string given here.
TBroadcastPage::TBroadcastPage(TPageContext& context) : TPage(context) {
  setObjectName("FPageBroadcast");
  FLvAirlines = Named(new QTreeWidget, "FLvAirlines");
  FLvAirlines->setRootIsDecorated(false);
  FLvAirlines->setColumnCount(5);
  FLblAirline = Named(new QLabel("航司"), "FLblAirline");
  FCbAirline = Named(new QComboBox, "FCbAirline");
  // Editable, so a code that is not yet in the list can be typed; the items are suggestions only.
  FCbAirline->setEditable(true);
  FCbAirline->lineEdit()->setPlaceholderText("ANA");
  FCbAirline->setMinimumWidth(110);
  FLblLang = Named(new QLabel("语言"), "FLblBcLang");
  FCbLang = Named(new QComboBox, "FCbBcLang");
  FLblGender = Named(new QLabel("性别"), "FLblBcGender");
  FCbGender = Named(new QComboBox, "FCbBcGender");
  FLblVoice = Named(new QLabel("音色"), "FLblBcVoice");
  FCbVoice = Named(new QComboBox, "FCbBcVoice");
  FBtnBind = Named(new QPushButton("添加"), "FBtnBind");
  FBtnUnbind = Named(new QPushButton("删除"), "FBtnUnbind");
  FBtnPreviewAirline = Named(new QPushButton("试听"), "FBtnPreviewAirline");
  FBtnCopyBinding = Named(new QPushButton("复制"), "FBtnCopyBinding");
  FBtnExportCln = Named(new QPushButton("导出 .cln…"), "FBtnExportCln");
  FBtnImportCln = Named(new QPushButton("导入 .cln…"), "FBtnImportCln");
  FLblAirlines = Named(new QLabel("各航司的音色"), "FLblAirlines");
  FLblAirlines->setWordWrap(true);
  FLblDefaults = Named(new QLabel("各语言的默认音色(没有航司绑定的播报用它)"), "FLblDefaults");
  FLblDefaults->setWordWrap(true);
  FLvDefaults = Named(new QTreeWidget, "FLvDefaults");
  FLvDefaults->setRootIsDecorated(false);
  FLvDefaults->setColumnCount(4);
  FBtnBindDefault = Named(new QPushButton("设为默认"), "FBtnBindDefault");
  FBtnUnbindDefault = Named(new QPushButton("删除默认"), "FBtnUnbindDefault");

  auto* editor = new QGridLayout;
  editor->addWidget(FLblAirline, 0, 0);
  editor->addWidget(FCbAirline, 0, 1);
  editor->addWidget(FLblLang, 0, 2);
  editor->addWidget(FCbLang, 0, 3);
  editor->addWidget(FLblGender, 0, 4);
  editor->addWidget(FCbGender, 0, 5);
  editor->addWidget(FLblVoice, 1, 0);
  // Spans columns 1 to 5, so the voice box is as wide as the airline, language and gender boxes
  // above it together.
  editor->addWidget(FCbVoice, 1, 1, 1, 5);
  editor->setColumnStretch(3, 1);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {FBtnBind, FBtnUnbind, FBtnPreviewAirline, FBtnCopyBinding}) buttons->addWidget(b);
  buttons->addStretch(1);
  auto* airlines = new QHBoxLayout;
  airlines->addWidget(FLblAirlines, 1);
  airlines->addWidget(FBtnExportCln);
  airlines->addWidget(FBtnImportCln);
  auto* defaults = new QHBoxLayout;
  defaults->addWidget(FLblDefaults, 1);
  defaults->addWidget(FBtnBindDefault);
  defaults->addWidget(FBtnUnbindDefault);
  // Installing this layout on the page gives the page ownership: as the nested layouts and the
  // trees are added, Qt makes their widgets children of the page and deletes them with it.
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(airlines);
  // With stretch 3 here and 2 for the defaults, spare height is split about 3 to 2 between the
  // trees, and the rows between them keep their natural height.
  layout->addWidget(FLvAirlines, 3);
  layout->addLayout(editor);
  layout->addLayout(buttons);
  layout->addLayout(defaults);
  layout->addWidget(FLvDefaults, 2);

  FillLanguageCombo(FCbLang);
  FillGenderCombo(FCbGender);
  SetHeaders();
  connect(FLvAirlines, &QTreeWidget::itemSelectionChanged, this, [this] { OnAirlineSelected(); });
  connect(FBtnBind, &QPushButton::clicked, this, [this] { OnBindAirlineClick(); });
  connect(FBtnUnbind, &QPushButton::clicked, this, [this] { OnUnbindAirlineClick(); });
  connect(FBtnPreviewAirline, &QPushButton::clicked, this, [this] { OnPreviewAirlineClick(); });
  connect(FBtnCopyBinding, &QPushButton::clicked, this, [this] { OnCopyBindingClick(); });
  connect(FBtnExportCln, &QPushButton::clicked, this, [this] { OnExportClnClick(); });
  connect(FBtnImportCln, &QPushButton::clicked, this, [this] { OnImportClnClick(); });
  connect(FLvDefaults, &QTreeWidget::itemSelectionChanged, this, [this] { OnDefaultSelected(); });
  connect(FBtnBindDefault, &QPushButton::clicked, this, [this] { OnBindDefaultClick(); });
  connect(FBtnUnbindDefault, &QPushButton::clicked, this, [this] { OnUnbindDefaultClick(); });
}

// The caption order must match the column order of the items built in RefreshBroadcastList: five
// columns for airlines, four for defaults, which have no airline column.
void TBroadcastPage::SetHeaders() {
  QStringList headers;
  for (const char* caption : {"航司", "语言", "性别", "音色", "状态"}) headers << Q(Tr(caption));
  FLvAirlines->setHeaderLabels(headers);
  QStringList defaults;
  for (const char* caption : {"语言", "性别", "音色", "状态"}) defaults << Q(Tr(caption));
  FLvDefaults->setHeaderLabels(defaults);
}

// The rows hold language and gender as display text, so new headers alone are not enough: the
// lists are rebuilt too, after the boxes have their new texts.
void TBroadcastPage::Retranslate() {
  FillLanguageCombo(FCbLang);
  FillGenderCombo(FCbGender);
  SetHeaders();
  RefreshBroadcastList();
}

void TBroadcastPage::FillVoices() { FillVoiceCombo(FCbVoice, VoiceEntries(FContext.Voices.All(), false)); }

// Rebuilds both trees, the airline suggestions and the voice box. The selection is remembered by
// key, since clear() deletes the items; a key that no longer exists simply leaves nothing
// selected.
void TBroadcastPage::RefreshBroadcastList() {
  const std::string selected = SelectedKey();
  FLvAirlines->clear();
  for (const auto& row : BindingRows(FContext.Config.AirlinesSnapshot(), FContext.Voices.All())) {
    auto* item = new QTreeWidgetItem({Q(row.Airline), Q(row.Language), Q(row.Gender), Q(row.Voice), Q(row.Status)});
    item->setData(0, Qt::UserRole, Q(row.Key));
    FLvAirlines->addTopLevelItem(item);
    // Selecting the item fires itemSelectionChanged, so OnAirlineSelected reloads the editor from
    // this row during the rebuild.
    if (row.Key == selected) item->setSelected(true);
  }
  for (int c = 0; c < FLvAirlines->columnCount(); ++c) FLvAirlines->resizeColumnToContents(c);
  const std::string selectedDefault = SelectedDefaultKey();
  FLvDefaults->clear();
  for (const auto& row : DefaultRows(FContext.Config.DefaultsSnapshot(), FContext.Voices.All())) {
    auto* item = new QTreeWidgetItem({Q(row.Language), Q(row.Gender), Q(row.Voice), Q(row.Status)});
    item->setData(0, Qt::UserRole, Q(row.Key));
    FLvDefaults->addTopLevelItem(item);
    if (row.Key == selectedDefault) item->setSelected(true);
  }
  for (int c = 0; c < FLvDefaults->columnCount(); ++c) FLvDefaults->resizeColumnToContents(c);
  // Clearing an editable box also wipes its text, and the first item added would then become
  // current. The text is therefore kept and put back, so a half-typed "AN" survives a refresh. It
  // is read after the reselection above, so with a row selected it is that row's airline.
  const QString typed = FCbAirline->currentText();
  FCbAirline->clear();
  for (const auto& code : FContext.Config.KnownAirlines()) FCbAirline->addItem(Q(code));
  FCbAirline->setCurrentText(typed);
  FillVoices();
}

// The key sits in column 0 under Qt::UserRole because the visible texts are translated and cannot
// serve as a key.
std::string TBroadcastPage::SelectedKey() const {
  const auto items = FLvAirlines->selectedItems();
  return items.isEmpty() ? "" : items.front()->data(0, Qt::UserRole).toString().toStdString();
}

// Ignores case, so a key written in another case than the stored one still finds its row. Making
// the row current also selects it, which loads the editor; without a match nothing changes.
void TBroadcastPage::SelectKey(const std::string& key) {
  for (int i = 0; i < FLvAirlines->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = FLvAirlines->topLevelItem(i);
    if (!SameTextIgnoreCase(item->data(0, Qt::UserRole).toString().toStdString(), key)) continue;
    FLvAirlines->setCurrentItem(item);
    FLvAirlines->scrollToItem(item);
    FLvAirlines->setFocus();
  }
}

// A usable airline key has at least three parts: airline, language and gender, in that order.
// Callers may index parts[0] to parts[2] only after this returns true.
bool TBroadcastPage::NeedRow(std::vector<std::string>& parts) {
  parts = TAppConfig::SplitKey(SelectedKey());
  if (parts.size() >= 3) return true;
  FContext.Notice(Tr("先在上面选一行。"));
  return false;
}

// Sets the boxes and changes no binding. When the slot has no voice, or the library no longer has
// it, the voice box is left as it was.
void TBroadcastPage::LoadEditor(const std::string& airline, const std::string& language, TTtsGender gender) {
  FCbAirline->setCurrentText(Q(airline));
  SelectLanguage(FCbLang, language);
  SelectGender(FCbGender, gender);
  const std::string id = FContext.Config.AirlineVoice(airline, language, gender);
  TVoiceInfo voice;
  if (!id.empty() && FContext.Voices.Find(id, voice)) SelectVoiceById(FCbVoice, voice.Id);
}

// Stays silent without a usable key, unlike NeedRow, because this also runs when the selection
// disappears, for example while the list is being cleared.
void TBroadcastPage::OnAirlineSelected() {
  const auto parts = TAppConfig::SplitKey(SelectedKey());
  if (parts.size() >= 3) LoadEditor(parts[0], parts[1], ParseGender(parts[2]));
}

// Call this only after a change has succeeded. SaveConfig shows its own failure, and the pages are
// refreshed in either case. The refresh rebuilds this page's lists, so tree items fetched earlier
// must not be used afterwards.
void TBroadcastPage::Saved() {
  FContext.SaveConfig();
  FContext.VoicesChanged();
}

// Adds or replaces the binding for the slot named by the airline, language and gender boxes. It
// works from the boxes, not from the selected row, so editing a loaded row and pressing the button
// writes to the edited slot and leaves the old one in place.
void TBroadcastPage::OnBindAirlineClick() {
  const std::string airline = NormalizeAirline(FCbAirline->currentText().toStdString());
  if (airline.empty()) {
    FContext.Notice(Tr("先输入航司代码(ICAO 三字码,例如 ANA、CCA、CES)。"));
    return;
  }
  try {
    // Reports a bad code by throwing ETtsError; its text becomes the notice and nothing is
    // changed.
    CheckAirlineCode(airline);
  } catch (const ETtsError& e) {
    FContext.Notice(e.what());
    return;
  }
  const std::string voice = ComboVoiceId(FCbVoice);
  if (voice.empty()) {
    FContext.Notice(Tr("先选一个音色。如果还没有,到“音色”页克隆一个。"));
    return;
  }
  const std::string language = ComboLanguageCode(FCbLang);
  const TTtsGender gender = ComboGender(FCbGender);
  // Must be read before the change, because afterwards the slot holds the new voice and an
  // addition would look like a replacement.
  const bool replaced = !FContext.Config.AirlineVoice(airline, language, gender).empty();
  if (!FContext.TryChange([&] { FContext.Config.SetAirlineVoice(airline, language, gender, voice); })) return;
  Saved();
  FContext.SetStatus(TrFormat(replaced ? "已替换 %s · %s · %s 的音色" : "已添加 %s · %s · %s", airline,
                              LanguageNativeName(language), GenderLabel(gender)));
}

void TBroadcastPage::OnUnbindAirlineClick() {
  std::vector<std::string> parts;
  if (!NeedRow(parts)) return;
  const TTtsGender gender = ParseGender(parts[2]);
  if (!FContext.Ask(TrFormat("删除绑定 %s · %s · %s?", parts[0], LanguageNativeName(parts[1]), GenderLabel(gender))))
    return;
  // An empty voice id removes the binding.
  if (!FContext.TryChange([&] { FContext.Config.SetAirlineVoice(parts[0], parts[1], gender, ""); })) return;
  Saved();
  FContext.SetStatus(TrFormat("已删除 %s · %s · %s", parts[0], LanguageNativeName(parts[1]), GenderLabel(gender)));
}

// Copies the selected binding's voice into a free slot of the same airline, then loads that slot
// into the editor for further changes. The source binding stays as it is.
void TBroadcastPage::OnCopyBindingClick() {
  std::vector<std::string> parts;
  if (!NeedRow(parts)) return;
  const std::string& airline = parts[0];
  const TTtsGender gender = ParseGender(parts[2]);
  const std::string voice = FContext.Config.AirlineVoice(airline, parts[1], gender);
  TVoiceInfo known;
  // Checked before a slot is sought, so a binding whose voice is gone is not duplicated.
  if (voice.empty() || !FContext.Voices.Find(voice, known)) {
    FContext.Notice(Tr("这一行指向的音色已经不在了——先选一个,再复制。"));
    return;
  }
  TBindingSlot slot;
  // If ANA has only English with a female voice, the copy goes to English with automatic gender;
  // other languages come into play once all three genders of English are taken.
  if (!FreeCopySlot(FContext.Config, airline, parts[1], gender, slot)) {
    FContext.Notice(TrFormat("%s 常用的语言/性别位置都占满了,复制没地方放。", airline) + "\n" +
                    Tr("要加别的语言,在下面输入它的代码再按“添加”。"));
    return;
  }
  if (!FContext.TryChange([&] { FContext.Config.SetAirlineVoice(airline, slot.Language, slot.Gender, voice); })) return;
  Saved();
  // Has to follow Saved, since the new row exists only after the list is rebuilt. LoadEditor then
  // fills the boxes even if no row matched.
  SelectKey(TAppConfig::AirlineKey(airline, slot.Language, slot.Gender));
  LoadEditor(airline, slot.Language, slot.Gender);
  FContext.SetStatus(TrFormat("已复制为 %s · %s · %s —— 改好需要改的,再按“添加”", airline,
                              LanguageNativeName(slot.Language), GenderLabel(slot.Gender)));
}

// Uses the selected row, not the boxes, so unsaved edits in the editor are not what is heard.
void TBroadcastPage::OnPreviewAirlineClick() {
  std::vector<std::string> parts;
  if (!NeedRow(parts)) return;
  FContext.ShowPage(piPreview);
  FContext.PreviewAirline(parts[0], parts[1], ParseGender(parts[2]));
}

void TBroadcastPage::OnExportClnClick() {
  const TBindingList bindings = FContext.Config.AirlinesSnapshot();
  if (FLvAirlines->topLevelItemCount() == 0) {
    FContext.Notice(Tr("还没有绑定——没有可导出的。"));
    return;
  }
  const auto parts = TAppConfig::SplitKey(SelectedKey());
  // A selected row stands for its whole airline: with an ANA row selected, every ANA binding is
  // packed and the proposed name is ana.cln. Without a selection the airline is empty, which means
  // all bindings and broadcast.cln.
  const std::string airline = parts.size() >= 3 ? parts[0] : "";
  const std::vector<std::string> keys = ExportKeys(bindings, airline);
  if (keys.empty()) return;
  const QString file = FContext.Prompts.SaveFile(Q(Tr("克隆包 (*.cln)")), Q(ExportFileName(airline)));
  // An empty name means the dialog was cancelled.
  if (file.isEmpty()) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  TPackSummary summary;
  try {
    summary = ExportClonePack(file.toStdString(), keys, FContext.Voices, FContext.Config);
  } catch (const std::exception& e) {
    // Override cursors stack in Qt, so each set needs its own restore; doing it before the notice
    // keeps the wait cursor off the message.
    QApplication::restoreOverrideCursor();
    FContext.Notice(e.what());
    return;
  }
  QApplication::restoreOverrideCursor();
  FContext.Prompts.Information(Q(Tr("导出完成:") + "\n" + summary.Describe()));
  FContext.SetStatus(Tr("已导出 ") + QFileInfo(file).fileName().toStdString());
}

// Imports the first chosen file. Bindings that would move to other voices are put to the operator
// through the callback from AskBeforeRebinding.
void TBroadcastPage::OnImportClnClick() {
  const QStringList files = FContext.Prompts.OpenFiles(Q(Tr("克隆包 (*.cln)")), false);
  if (files.isEmpty()) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  TPackSummary summary;
  try {
    summary = ImportClonePack(files.front().toStdString(), FContext.Voices, FContext.Config, {},
                              FContext.AskBeforeRebinding());
  } catch (const ETtsError& e) {
    QApplication::restoreOverrideCursor();
    FContext.Notice(e.what());
    return;
  }
  QApplication::restoreOverrideCursor();
  // Refreshes before the summary is shown, so the lists already reflect the import while the
  // message is open.
  FContext.VoicesChanged();
  FContext.Prompts.Information(Q(Tr("导入完成:") + "\n" + summary.Describe()));
  FContext.SetStatus(Tr("导入完成"));
}

}  // namespace kavro

namespace kavro {

std::string TBroadcastPage::SelectedDefaultKey() const {
  const auto items = FLvDefaults->selectedItems();
  return items.isEmpty() ? "" : items.front()->data(0, Qt::UserRole).toString().toStdString();
}

// A default's key has exactly two parts: "en:female" gives the language en and the gender female.
// The airline box is left alone, as defaults do not use it.
void TBroadcastPage::OnDefaultSelected() {
  const auto parts = TAppConfig::SplitKey(SelectedDefaultKey());
  if (parts.size() != 2) return;
  SelectLanguage(FCbLang, parts[0]);
  SelectGender(FCbGender, ParseGender(parts[1]));
  TVoiceInfo voice;
  if (FContext.Voices.Find(FContext.Config.DefaultVoice(parts[0], ParseGender(parts[1])), voice))
    SelectVoiceById(FCbVoice, voice.Id);
}

// Shares the language, gender and voice boxes with the airline editor and ignores the airline box.
// With en and female chosen, it sets the default stored under "en:female".
void TBroadcastPage::OnBindDefaultClick() {
  const std::string voice = ComboVoiceId(FCbVoice);
  if (const std::string fault = DefaultBindingFault(FContext.Voices.All(), voice); !fault.empty())
    return FContext.Notice(fault);
  const std::string language = ComboLanguageCode(FCbLang);
  const TTtsGender gender = ComboGender(FCbGender);
  // Read before the change for the same reason as in OnBindAirlineClick: it decides between the
  // "replaced" and the "set" message.
  const bool replaced = !FContext.Config.DefaultVoice(language, gender).empty();
  if (!FContext.TryChange([&] { FContext.Config.SetDefaultVoice(language, gender, voice); })) return;
  Saved();
  FContext.SetStatus(TrFormat(replaced ? "已替换默认音色:%s · %s" : "已设为默认音色:%s · %s",
                              LanguageLabel(language), GenderLabel(gender)));
}

// Works from the row selected in the defaults list, not from the boxes, and passes an empty voice
// id to remove the default.
void TBroadcastPage::OnUnbindDefaultClick() {
  const auto parts = TAppConfig::SplitKey(SelectedDefaultKey());
  if (parts.size() != 2) return FContext.Notice(Tr("先在默认音色列表里选一行。"));
  const TTtsGender gender = ParseGender(parts[1]);
  if (!FContext.Ask(TrFormat("删除默认音色 %s · %s?", LanguageLabel(parts[0]), GenderLabel(gender)))) return;
  if (!FContext.TryChange([&] { FContext.Config.SetDefaultVoice(parts[0], gender, ""); })) return;
  Saved();
  FContext.SetStatus(TrFormat("已删除默认音色:%s · %s", LanguageLabel(parts[0]), GenderLabel(gender)));
}

}  // namespace kavro
