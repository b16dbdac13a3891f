/*
 * Shows the voice library as a list with an editor below it, and passes the operator's changes on
 * to the library or the service. Selecting a row fills the editor and keeps a copy of that voice
 * in FShown, which saving later compares against. Each action takes the voice id from the selected
 * row, and successful changes end in VoicesChanged. Rebuilding the list keeps the selection by id
 * and blocks the list's signals, so a refresh does not refill the editor.
 */
#include "pages/voices_page.h"

#include <QSignalBlocker>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "i18n/catalogue.h"
#include "pages/selectors.h"
#include "pages/voices_logic.h"
#include "platform/files.h"

namespace kavro {

TVoicesPage::TVoicesPage(TPageContext& context) : TPage(context) {
  setObjectName("FPageVoices");
  FLvVoices = Named(new QTreeWidget, "FLvVoices");
  FLvVoices->setRootIsDecorated(false);
  FLvVoices->setSelectionMode(QAbstractItemView::SingleSelection);
  // The column count, the captions in SetHeaders and the cells from VoiceRowTexts have to agree at
  // six.
  FLvVoices->setColumnCount(6);
  FLblName = Named(new QLabel("名称"), "FLblName");
  FEdName = Named(new QLineEdit, "FEdName");
  FLblLang = Named(new QLabel("语言"), "FLblVoiceLang");
  FCbLang = Named(new QComboBox, "FCbVoiceLang");
  FLblGender = Named(new QLabel("性别"), "FLblVoiceGender");
  FCbGender = Named(new QComboBox, "FCbVoiceGender");
  FBtnClone = Named(new QPushButton("从音频克隆…"), "FBtnClone");
  FBtnAddClip = Named(new QPushButton("添加片段"), "FBtnAddClip");
  FBtnDeleteVoice = Named(new QPushButton("删除"), "FBtnDeleteVoice");
  FBtnSaveVoice = Named(new QPushButton("保存修改"), "FBtnSaveVoice");
  FBtnPreviewVoice = Named(new QPushButton("试听"), "FBtnPreviewVoice");
  FLblVoiceHint = Named(new QLabel("参考音频可以是 WAV / MP3 / Ogg。官方建议每段 5-30 秒,每段都要配上它的文字稿。"),
                        "FLblVoiceHint");
  FLblVoiceHint2 = Named(new QLabel("可以一次选多个文件——引擎只收一段,服务会先把它们拼成一段。"), "FLblVoiceHint2");
  for (QLabel* hint : {FLblVoiceHint, FLblVoiceHint2}) hint->setWordWrap(true);

  auto* editor = new QGridLayout;
  editor->addWidget(FLblName, 0, 0);
  editor->addWidget(FEdName, 0, 1);
  editor->addWidget(FLblLang, 0, 2);
  editor->addWidget(FCbLang, 0, 3);
  editor->addWidget(FLblGender, 0, 4);
  editor->addWidget(FCbGender, 0, 5);
  // The name box gets twice the width share of the language selector; the gender selector has no
  // stretch and does not grow.
  editor->setColumnStretch(1, 2);
  editor->setColumnStretch(3, 1);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {FBtnClone, FBtnAddClip, FBtnDeleteVoice, FBtnSaveVoice, FBtnPreviewVoice}) buttons->addWidget(b);
  buttons->addStretch(1);
  // The widgets were created without a parent; placing them in this layout, directly or through
  // the nested ones, makes the page their parent, so Qt deletes them with it.
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(FLvVoices, 1);
  layout->addLayout(editor);
  layout->addLayout(buttons);
  layout->addWidget(FLblVoiceHint);
  layout->addWidget(FLblVoiceHint2);

  FillLanguageCombo(FCbLang);
  FillGenderCombo(FCbGender);
  SetHeaders();
  connect(FLvVoices, &QTreeWidget::itemSelectionChanged, this, [this] { OnVoiceSelected(); });
  connect(FBtnClone, &QPushButton::clicked, this, [this] { OnCloneClick(); });
  connect(FBtnAddClip, &QPushButton::clicked, this, [this] { OnAddClipClick(); });
  connect(FBtnDeleteVoice, &QPushButton::clicked, this, [this] { OnDeleteVoiceClick(); });
  connect(FBtnSaveVoice, &QPushButton::clicked, this, [this] { OnSaveVoiceClick(); });
  connect(FBtnPreviewVoice, &QPushButton::clicked, this, [this] { OnPreviewVoiceClick(); });
}

void TVoicesPage::SetHeaders() {
  QStringList headers;
  for (const char* caption : {"名称", "类型", "语言", "性别", "片段", "文字稿"}) headers << Q(Tr(caption));
  FLvVoices->setHeaderLabels(headers);
}

// Captions and row cells both hold translated words, so the list is rebuilt as well as the
// selectors.
void TVoicesPage::Retranslate() {
  FillLanguageCombo(FCbLang);
  FillGenderCombo(FCbGender);
  SetHeaders();
  RefreshVoiceList();
}

void TVoicesPage::RefreshVoiceList() {
  // Read before clear(), which drops the rows and the selection with them.
  const std::string selected = SelectedId();
  // The same voice selected again leaves the editor as the operator left it.
  const QSignalBlocker quiet(FLvVoices);
  FLvVoices->clear();
  for (const auto& voice : FContext.Voices.All()) {
    QStringList texts;
    for (const auto& text : VoiceRowTexts(voice)) texts << Q(text);
    auto* item = new QTreeWidgetItem(texts);
    // The id travels with the row in its first column, where SelectedId reads it back; the
    // displayed name is not used to find a voice.
    item->setData(0, Qt::UserRole, Q(voice.Id));
    FLvVoices->addTopLevelItem(item);
    if (voice.Id == selected) item->setSelected(true);
  }
  // The last column, the transcript, is left out, so a long text does not force the list wide.
  for (int c = 0; c < FLvVoices->columnCount() - 1; ++c) FLvVoices->resizeColumnToContents(c);
}

std::string TVoicesPage::SelectedId() const {
  const auto items = FLvVoices->selectedItems();
  return items.isEmpty() ? "" : items.front()->data(0, Qt::UserRole).toString().toStdString();
}

bool TVoicesPage::NeedSelection() {
  if (!SelectedId().empty()) return true;
  FContext.Notice(Tr("先在列表里选一个音色。"));
  return false;
}

// When the library does not find the selected id, the editor and FShown both stay as they were, so
// they keep describing the same voice.
void TVoicesPage::OnVoiceSelected() {
  TVoiceInfo voice;
  if (!FContext.Voices.Find(SelectedId(), voice)) return;
  FEdName->setText(Q(voice.Display));
  SelectLanguage(FCbLang, voice.Language);
  SelectGender(FCbGender, voice.Gender);
  FShown = voice;
}

// All or nothing: if three files are chosen and the transcript of the second is cancelled, the
// first is dropped too and the result is false. A file that cannot be read ends it the same way,
// after a notice. Cancelling the file dialog leaves the list empty, which also returns false.
bool TVoicesPage::PickClips(std::vector<TVoiceClipInput>& clips) {
  clips.clear();
  const QStringList files =
      FContext.Prompts.OpenFiles(Q(Tr("音频文件 (*.wav *.mp3 *.ogg)")) + ";;WAV (*.wav);;MP3 (*.mp3);;Ogg Vorbis (*.ogg)", true);
  for (const QString& file : files) {
    QString text;
    if (!FContext.Prompts.ClipText(file, text)) {
      clips.clear();
      return false;
    }
    TVoiceClipInput clip;
    try {
      clip.Audio = ReadFileBytes(file.toStdString());
    } catch (const std::exception& e) {
      FContext.Notice(e.what());
      clips.clear();
      return false;
    }
    clip.Text = Trim(text.toStdString());
    clips.push_back(std::move(clip));
  }
  return !clips.empty();
}

// The name is checked before any dialog opens, so the operator does not type transcripts for a
// voice that would then be turned down.
void TVoicesPage::OnCloneClick() {
  const std::string name = Trim(FEdName->text().toStdString());
  if (name.empty()) {
    FContext.Notice(Tr("先给音色起个名字。"));
    return;
  }
  TVoiceCloneSpec spec;
  if (!PickClips(spec.Clips)) return;
  spec.Display = name;
  spec.Language = ComboLanguageCode(FCbLang);
  spec.Gender = ComboGender(FCbGender);
  TVoiceInfo made;
  try {
    made = FContext.Service.CloneVoice(spec);
  } catch (const ETtsError& e) {
    FContext.Notice(e.what());
    return;
  }
  FContext.VoicesChanged();
  for (const std::string& notice : ReferenceNotices(made)) FContext.SetStatus(notice);
}

void TVoicesPage::OnAddClipClick() {
  if (!NeedSelection()) return;
  // The id is fixed before the dialogs run, so the clips go to the voice that was selected when
  // the button was clicked.
  const std::string id = SelectedId();
  std::vector<TVoiceClipInput> clips;
  if (!PickClips(clips)) return;
  // Clips are added one at a time, with no rollback: if the second of three fails, the first stays
  // in the library and the third is not tried. VoicesChanged therefore runs even after a failure,
  // to show what was added.
  for (const auto& clip : clips) {
    try {
      FContext.Voices.AddClip(id, clip);
    } catch (const ETtsError& e) {
      FContext.Notice(e.what());
      break;
    }
  }
  FContext.VoicesChanged();
}

void TVoicesPage::OnDeleteVoiceClick() {
  if (!NeedSelection()) return;
  const std::string id = SelectedId();
  const std::string name = FLvVoices->selectedItems().front()->text(0).toStdString();
  // Collected before the removal, so the question can name the bindings while they still exist.
  const std::vector<std::string> bindings =
      BindingLabels(FContext.Config.BindingsOf(id));
  if (!FContext.Ask(DeleteVoiceQuestion(name, bindings))) return;
  if (!FContext.TryChange([&] { FContext.Voices.Remove(id); })) return;
  FContext.VoicesChanged();
}

void TVoicesPage::OnSaveVoiceClick() {
  if (!NeedSelection()) return;
  TVoiceInfo voice;
  // Starts from the library's current record, so fields this form does not edit, such as the
  // clips, keep their present values.
  if (!FContext.Voices.Find(SelectedId(), voice)) return;
  const std::string name = Trim(FEdName->text().toStdString());
  if (name.empty()) {
    FContext.Notice(Tr("名称不能为空。"));
    return;
  }
  voice.Display = name;
  voice.Language = ComboLanguageCode(FCbLang);
  voice.Gender = ComboGender(FCbGender);
  // What this form changed from what it showed: an edit made elsewhere meanwhile stays.
  const TVoiceInfo shown = SameTextIgnoreCase(FShown.Id, voice.Id) ? FShown : voice;
  if (!FContext.TryChange([&] { FContext.Voices.Update(shown, voice); })) return;
  FContext.VoicesChanged();
  FContext.SetStatus(TrFormat("“%s”已更新", name));
}

void TVoicesPage::OnPreviewVoiceClick() {
  if (!NeedSelection()) return;
  // Taken before the page switches, so the preview gets the voice chosen here whatever the switch
  // does to the list.
  const std::string id = SelectedId();
  FContext.ShowPage(piPreview);
  FContext.PreviewVoice(id);
}

}  // namespace kavro
