#pragma once
// Airports by IATA code and airlines by ICAO code, each with its name per language, from
// data/places.json: a small starter set (the busiest of East Asia and Europe) is written there
// when the file is missing, and the operator extends it.
#include <map>
#include <string>

#include "types/tts_types.h"

namespace kavro {

// Code → language → name.
using TNameTable = std::map<std::string, std::map<std::string, std::string>>;

struct TPlaceNames {
  TNameTable Airports;
  TNameTable Airlines;
};

// data/places.json of this installation.
std::string PlacesFile();
// Reads `file`, writing the starter set first when it is missing. Raises ETtsError naming the
// file and the reason when it cannot be read.
TPlaceNames LoadPlaceNames(const std::string& file);
// The starter set as it is written.
std::string StarterPlaces();

// An airport (IATA) or airline (ICAO) code with its names by language.
struct TPlaceEntry {
  bool Airport = true;
  std::string Code;
  std::map<std::string, std::string> Names;  // language → name; empty names are left as they are
};
// Adds or replaces the entry's names in `file`, keeping everything else of it. Raises
// ETtsError (400) for a code that is not 2 to 4 letters or digits or a name with control
// characters or over 100 characters, storage errors as LoadPlaceNames does.
void AddPlaceNames(const std::string& file, const TPlaceEntry& entry);

// A template's name slot whose code places.json does not name in a language.
class EMissingPlace : public ETtsError {
 public:
  EMissingPlace(TPlaceEntry place, std::string language, std::string slot, const std::string& message)
      : ETtsError(ecBadRequest, message), Place(std::move(place)), Language(std::move(language)), Slot(std::move(slot)) {}
  TPlaceEntry Place;  // with the code, and no names
  std::string Language;
  std::string Slot;
};

}  // namespace kavro
