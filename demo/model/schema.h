// The demo's three tables: buyers, products and the contracts between them.
// Buyers and products list their contracts through inverse references that
// the engine maintains.
#pragma once
#include <cstdint>

#include "varnel/array.h"
#include "varnel/class.h"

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

  VARNEL_TYPE_DESCRIPTOR(VARNEL_KEY(stamp, IndexHash | IndexTree), VARNEL_METHOD(year), VARNEL_METHOD(month),
                         VARNEL_METHOD(day), VARNEL_METHOD(dayOfYear), VARNEL_METHOD(dayOfWeek), VARNEL_METHOD(hour),
                         VARNEL_METHOD(minute), VARNEL_METHOD(second));
};

class rContract;

class rBuyer {
 public:
  const char* b_name = "";
  const char* b_passwd = "";  // crypt(3) hash, never the clear text
  const char* b_email = "";
  int32_t b_money = 0;
  dbArray<dbReference<rContract>> contracts;

  VARNEL_TYPE_DESCRIPTOR(VARNEL_KEY(b_name, IndexHash | IndexTree), VARNEL_KEY(b_money, IndexHash),
                         VARNEL_FIELD(b_passwd), VARNEL_FIELD(b_email), VARNEL_RELATION(contracts, "buyer"));
};

class rProduct {
 public:
  const char* p_name = "";
  const char* p_material = "";
  const char* p_color = "";
  float p_weight = 0;
  int32_t p_price = 0;
  dbArray<dbReference<rContract>> contracts;

  VARNEL_TYPE_DESCRIPTOR(VARNEL_KEY(p_name, IndexHash | IndexTree), VARNEL_KEY(p_price, IndexHash),
                         VARNEL_KEY(p_material, IndexHash), VARNEL_KEY(p_color, IndexHash),
                         VARNEL_KEY(p_weight, IndexTree), VARNEL_RELATION(contracts, "product"));
};

class rContract {
 public:
  int32_t c_id = 0;
  dbDateTime c_delivery;
  int32_t c_quantity = 0;
  int64_t c_price = 0;
  dbReference<rProduct> product;
  dbReference<rBuyer> buyer;

  VARNEL_TYPE_DESCRIPTOR(VARNEL_KEY(c_delivery, IndexHash | IndexTree), VARNEL_KEY(c_quantity, IndexTree),
                         VARNEL_KEY(c_id, IndexHash), VARNEL_KEY(c_price, IndexTree),
                         VARNEL_RELATION(product, "contracts"), VARNEL_RELATION(buyer, "contracts"));
};
