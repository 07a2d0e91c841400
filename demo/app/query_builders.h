// The Query tab's four predefined queries. Each object holds the values its
// query binds, so they live exactly as long as the query; typed text is only
// ever bound as a parameter, never spliced into the query text.
#pragma once
#include <cstdint>
#include <string>

#include "model/random_data.h"
#include "varnel/query.h"

// Products bought by the buyer of that name, by product name.
class productsOfBuyerQuery {
 public:
  explicit productsOfBuyerQuery(const char* buyerName);
  demoTextBuffer name;
  varnel::dbQuery query;
};

// Products whose name contains the substring (taken literally but for the
// pattern characters % and _).
class productNameQuery {
 public:
  explicit productNameQuery(const std::string& substring);
  std::string pattern;
  varnel::dbQuery query;
};

// Contracts delivered between two moments (inclusive) above a price, by
// delivery time.
class expensiveContractsQuery {
 public:
  expensiveContractsQuery(int32_t fromStamp, int32_t tillStamp, int64_t minPrice);
  int32_t from;
  int32_t till;
  int64_t price;
  varnel::queryFragment range;
  varnel::queryFragment order;
  varnel::dbQuery query;
};

// Contracts with at least that price and quantity, most expensive first.
class importantContractsQuery {
 public:
  importantContractsQuery(int64_t minPrice, int32_t minQuantity);
  int64_t price;
  int32_t quantity;
  varnel::dbQuery query;
};

// The tab's number scans: a leading number is taken, as the C library's
// scan does; false when the text starts with none.
bool scanInteger64(const char* text, int64_t& value);
bool scanInteger32(const char* text, int32_t& value);
