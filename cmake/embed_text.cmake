# Turns a UTF-8 text file into a C++ source defining kavro::CatalogueText().
file(READ ${IN} CONTENT)
set(DELIM "KAVRO_CATALOGUE")
file(WRITE ${OUT} "// generated from ${IN}\n#include <string_view>\nnamespace kavro {\nstd::string_view CatalogueText() {\n  static constexpr char kText[] = R\"${DELIM}(${CONTENT})${DELIM}\";\n  return {kText, sizeof(kText) - 1};\n}\n}\n")
