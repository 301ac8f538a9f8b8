// JSON string literals written as the host's `json.dumps` writes them.
#pragma once

#include <string>
#include <string_view>

namespace rt::base::json {

// Appends `utf8` as a quoted JSON string. Only the quotation mark, the reverse solidus
// and U+0000..U+001F are escaped (\b \f \n \r \t in short form, the rest as \u00xx);
// with `ensure_ascii`, DEL and every non-ASCII character are escaped too, as \uxxxx with
// surrogate pairs beyond the Basic Multilingual Plane. `utf8` must be valid UTF-8, but
// for lone surrogates in their three-byte form (as the host's "surrogatepass" writes
// them): those are escaped as \udxxx when `ensure_ascii` or `escape_surrogates` holds,
// and copied as they are otherwise.
void append_string(std::string& out, std::string_view utf8, bool ensure_ascii,
                   bool escape_surrogates = false);

}  // namespace rt::base::json
