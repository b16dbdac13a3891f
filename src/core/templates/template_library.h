#pragma once
// Announcement templates: one JSON file per template in data/templates/, each with the slots
// it needs, one text per language with slots in braces, the chime before it and the pause
// between languages. The standard ones are written when missing, so an operator's edit stays.
#include <map>
#include <string>
#include <vector>

namespace kavro {

struct TAnnouncementTemplate {
  std::string Name;  // the file's name without ".json"
  std::vector<std::string> Slots;
  std::vector<std::string> Languages;       // in the order of the file
  std::map<std::string, std::string> Texts;  // by language
  std::string Chime;                         // "" for none
  int PauseMs = 600;                         // between languages
  std::string Error;                         // set when the file cannot be used: why
};

// data/templates/ of this installation.
std::string TemplatesFolder();
// Every template in `folder` by name, the standard ones written first where missing; a file
// that cannot be used is listed with its Error.
std::map<std::string, TAnnouncementTemplate> LoadTemplates(const std::string& folder);
// The standard templates' names: boarding, final_call, gate_change, delay, delay_minutes,
// cancellation, baggage_belt, checkin_open.
std::vector<std::string> StandardTemplateNames();
// The caption of a slot ("gate": the gate, in the reader's language); the slot's own name for
// one the program does not know.
std::string SlotCaption(const std::string& slot);
// The caption of a template; its own name for one the program does not know.
std::string TemplateCaption(const std::string& name);

}  // namespace kavro
