#pragma once
// What the Models page lists, asks and shows, without widgets.
#include <string>
#include <vector>

#include "online/model_catalogue.h"
#include "types/tts_types.h"

namespace kavro {

// "(auto: pick the largest)" and then the installed model files.
std::vector<std::string> InstalledEntries(const std::vector<std::string>& installed);
// The configured model when it is set (the auto entry when it is not listed), else the
// remembered entry, else the auto entry.
int InstalledIndex(const std::vector<std::string>& entries, const std::string& modelFile, const std::string& remembered);

struct TModelsState {
  std::string ModelsDir;
  int Installed = 0;
  bool Tokenizer = false;
  std::string ExePath;  // empty when the engine binary is missing
  TComputeBackend Compute = cbAuto;
  bool ComputeAvailable = true;
  std::string EngineDetail;
};
// The six lines under "Which model to use".
std::string ModelsStateText(const TModelsState& state);

std::string DownloadQuestion(const TModelVariant& variant, const std::string& host);
// Said wherever a CUDA engine is offered to a computer without an NVIDIA card.
std::string NoNvidiaText();
// `noDevice`: a CUDA pack on a computer without an NVIDIA card, which the question says first.
std::string EnginePackQuestion(const TModelVariant& pack, bool noDevice = false);
// The status line after "Apply + restart"; an empty file name is the automatic pick.
std::string ApplyModelStatus(const std::string& fileName);
// The download source's caption for the model host of the settings: Hugging Face's own only
// when it is Hugging Face.
std::string PrimarySourceCaption(const std::string& hostUrl);

}  // namespace kavro
