#pragma once
// Airports by IATA code and airlines by ICAO code, each with its name per language, from
// data/places.json: a small starter set (the busiest of East Asia and Europe) is written there
// when the file is missing, and the operator extends it.
#include <map>
#include <string>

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

}  // namespace kavro
