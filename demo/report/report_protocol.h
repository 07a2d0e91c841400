#pragma once
// The line protocol between the demo and its spreadsheet helper.
//
// The demo writes one request per line; the helper answers each with one
// line that starts with "ok" or "error". Arguments are separated by single
// spaces and percent-encoded, so texts of any bytes travel on one line.
//
//   (helper starts)                 -> ok ready | error office <reason>
//   open <workbook path>            -> ok | error workbook <reason>
//   cell <row> <column> number|text <value>
//                                   -> ok | error cell <reason>
//   pdf <output path>               -> ok | error pdf <reason>
//   save                            -> ok | error save <reason>
//   close                           -> ok
//   quit                            -> ok bye (then the helper exits)
#include <string>
#include <vector>

namespace report_protocol {

std::string encode(const std::string& raw);
// False when the text holds a malformed escape.
bool decode(const std::string& encoded, std::string& raw);

// Splits a request or answer line into its decoded words; false on a bad escape.
bool split(const std::string& line, std::vector<std::string>& words);
std::string join(const std::vector<std::string>& words);

}  // namespace report_protocol
