// The demo's three tables: buyers, products and the contracts between them.
// Buyers and products list their contracts through inverse references that
// the engine maintains.
#pragma once
#include <cstdint>

#include "varnel/array.h"
#include "varnel/class.h"
#include "varnel/short_names.h"

using varnel::dbArray;
using varnel::dbReference;
using varnel::IndexHash;
using varnel::IndexTree;

// A point in calendar time, in seconds; -1 is "no date". Queries may call
// the eight methods, each working on local time.
class dbDateTime {
 public:
  int32_t stamp = -1;

  dbDateTime() = default;
  explicit dbDateTime(int32_t seconds) : stamp(seconds) {}

  int year() const;       // e.g. 2024
  int month() const;      // 1..12
  int day() const;        // 1..31
  int dayOfYear() const;  // 1..366
  int dayOfWeek() const;  // 1..7, Sunday = 1
  int hour() const;       // 0..23
  int minute() const;     // 0..59
  int second() const;     // 0..59

  TYPE_DESCRIPTOR(KEY(stamp, IndexHash | IndexTree), METHOD(year), METHOD(month), METHOD(day), METHOD(dayOfYear),
                  METHOD(dayOfWeek), METHOD(hour), METHOD(minute), METHOD(second));
};

class rContract;

class rBuyer {
 public:
  const char* b_name = "";
  const char* b_passwd = "";  // crypt(3) hash, never the clear text
  const char* b_email = "";
  int32_t b_money = 0;
  dbArray<dbReference<rContract>> contracts;

  TYPE_DESCRIPTOR(KEY(b_name, IndexHash | IndexTree), KEY(b_money, IndexHash), FIELD(b_passwd), FIELD(b_email),
                  RELATION(contracts, "buyer"));
};

class rProduct {
 public:
  const char* p_name = "";
  const char* p_material = "";
  const char* p_color = "";
  float p_weight = 0;
  int32_t p_price = 0;
  dbArray<dbReference<rContract>> contracts;

  TYPE_DESCRIPTOR(KEY(p_name, IndexHash | IndexTree), KEY(p_price, IndexHash), KEY(p_material, IndexHash),
                  KEY(p_color, IndexHash), KEY(p_weight, IndexTree), RELATION(contracts, "product"));
};

class rContract {
 public:
  int32_t c_id = 0;
  dbDateTime c_delivery;
  int32_t c_quantity = 0;
  int64_t c_price = 0;
  dbReference<rProduct> product;
  dbReference<rBuyer> buyer;

  TYPE_DESCRIPTOR(KEY(c_delivery, IndexHash | IndexTree), KEY(c_quantity, IndexTree), KEY(c_id, IndexHash),
                  KEY(c_price, IndexTree), RELATION(product, "contracts"), RELATION(buyer, "contracts"));
};
