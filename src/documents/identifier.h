#pragma once

#include <string>
#include <string_view>

namespace oxvane::documents {

// The template identifier of a column name: ä ö ü ß Ä Ö Ü become ae oe ue ss
// Ae Oe Ue, every run of other characters outside [A-Za-z0-9_] one "_", an
// empty result "_", and a leading digit gets "_" in front ("Größe (kg)" ->
// "Groesse_kg_", "2024" -> "_2024").
std::string SanitizeIdentifier(std::string_view name);

}  // namespace oxvane::documents
