// A stored record as text, decoded through its stored definition alone:
// the format of 'varnel dump' or JSON. Every offset is checked against the
// image before it is read, so a damaged record gives a problem, not a crash.
#pragma once
#include <cstdint>
#include <string>

#include "stored_schema.h"

namespace varnel::cli {

// Where each row's text comes from: the record image as the engine maps it.
// `problem` is set and false returned when the image does not fit its
// definition.
bool formatRowText(const StoredTable& table, oid_t id, const char* image, uint32_t size, std::string& out,
                   std::string& problem);
// One JSON object: "#id" and then the stored field names; structures are
// flattened into their components' path names.
bool formatRowJson(const StoredTable& table, oid_t id, const char* image, uint32_t size, std::string& out,
                   std::string& problem);
// A JSON string literal; bytes that are not UTF-8 are taken as Latin-1.
std::string jsonString(const char* text, size_t length);

// "name=value ..." without the id: the values part of a dump line.
bool formatRowValues(const StoredTable& table, const char* image, uint32_t size, std::string& out,
                     std::string& problem);

}  // namespace varnel::cli
