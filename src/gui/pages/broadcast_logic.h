#pragma once
// The Broadcast page's rows, the free slot a copied binding goes to, and what an export
// packs and proposes, without widgets.
#include <string>
#include <vector>

#include "config/app_config.h"
#include "types/tts_types.h"

namespace kavro {

struct TBindingRow {
  std::string Key;  // the whole binding key, which the handlers work from
  std::string Airline;
  std::string Language;  // as shown
  std::string Gender;    // as shown
  std::string Voice;     // the voice's name, or the bound id when the library lacks it
  std::string Status;    // empty, or why the row needs attention
};

// One row per airline binding with at least three key parts, in key order.
std::vector<TBindingRow> BindingRows(const TBindingList& bindings, const std::vector<TVoiceInfo>& voices);
// One row per language x gender default ("en:female"), in key order; Airline stays empty.
std::vector<TBindingRow> DefaultRows(const TBindingList& defaults, const std::vector<TVoiceInfo>& voices);
// Why `voiceId` cannot become a default, in the API's words; empty when it can.
std::string DefaultBindingFault(const std::vector<TVoiceInfo>& voices, const std::string& voiceId);

struct TBindingSlot {
  std::string Language;
  TTtsGender Gender = tgAuto;
};
// Where a copy of the binding (airline, language, gender) goes: the first free other
// gender of the same language (automatic, female, male), else the same gender in the
// first free other language of the language table. False when every slot is taken.
bool FreeCopySlot(const TAppConfig& config, const std::string& airline, const std::string& language, TTtsGender gender,
                  TBindingSlot& slot);

// Every key of the selected airline (ignoring case), or every key without a selection.
std::vector<std::string> ExportKeys(const TBindingList& bindings, const std::string& selectedAirline);
// "<airline in lower case>.cln", or "broadcast.cln" without a selection.
std::string ExportFileName(const std::string& selectedAirline);

}  // namespace kavro
