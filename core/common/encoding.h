// Text encodings of bytes: hexadecimal, standard Base64 and base58btc.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexaro::common {

// Lower-case hexadecimal, high nibble first.
std::string HexEncode(std::string_view bytes);
// Either letter case; nullopt on an odd length or a non-hex digit.
std::optional<std::string> HexDecode(std::string_view text);

// Standard Base64 (RFC 4648 alphabet) with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Strict standard Base64: line feeds and carriage returns are skipped, "="
// padding is required, any other character outside the alphabet (a space
// included) makes decoding fail.
std::optional<std::string> Base64Decode(std::string_view text);

// base58btc with the Bitcoin alphabet; one "1" per leading zero byte.
std::string Base58Encode(std::string_view bytes);

}  // namespace vexaro::common
