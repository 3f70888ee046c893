# Writes OUTPUT: a C++ header with the text of INPUT as the constant NAME.
file(READ ${INPUT} text)
set(delimiter "vexaro_embed")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}.\n#pragma once\n#include <string_view>\ninline constexpr std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";\n")
