// Varnel/platform/http/http_date.h
//
// HTTP dates in the IMF-fixdate form of HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT"), read
// strictly, independent of the machine's locale and zone.

#ifndef VARNEL_PLATFORM_HTTP_HTTP_DATE_H_
#define VARNEL_PLATFORM_HTTP_HTTP_DATE_H_

#include <optional>
#include <string>
#include <string_view>

#include "Varnel/platform/base/date.h"

namespace varnel {

// Parses exactly "Www, DD Mmm YYYY HH:MM:SS GMT": an English weekday and month abbreviation
// (letter case as written here), two-digit day, four-digit year, 24-hour time with seconds 00-59,
// single blanks. The weekday must be the date's own. Returns nothing for any other text, the
// obsolete RFC 850 and asctime forms included, and for impossible dates.
std::optional<Date> parseHTTPDate(std::string_view text);

// The IMF-fixdate text of `date`, cut to the second.
std::string formatHTTPDate(Date date);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_HTTP_HTTP_DATE_H_
