/*
 * Fills each query object's dbQuery by chaining query text and the object's own fields with the
 * comma operator. It also scans leading integers out of typed text for the Query tab. Each
 * constructor sets its fields before chaining them in, so the query is given fields that already
 * hold their values.
 */
#include "app/query_builders.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

productsOfBuyerQuery::productsOfBuyerQuery(const char* buyerName) {
  // A name longer than the buffer is cut to sizeof name - 1 bytes, and the next line terminates
  // it, since strncpy adds no terminator when it cuts.
  std::strncpy(name, buyerName, sizeof name - 1);
  name[sizeof name - 1] = '\0';
  query = "exists i:(contracts[i].buyer.b_name=", name, ") order by p_name";
}

productNameQuery::productNameQuery(const std::string& substring) : pattern("%" + substring + "%") {
  query = "p_name like", pattern.c_str();
}

expensiveContractsQuery::expensiveContractsQuery(int32_t fromStamp, int32_t tillStamp, int64_t minPrice)
    : from(fromStamp),
      till(tillStamp),
      price(minPrice),
      range(varnel::fieldPath("c_delivery", "stamp")),
      order(varnel::fieldPath("c_delivery", "stamp")) {
  range, "between", from, "and", till;
  query = "", range, "and c_price >", price, "order by", order;
}

importantContractsQuery::importantContractsQuery(int64_t minPrice, int32_t minQuantity)
    : price(minPrice), quantity(minQuantity) {
  query = "c_price >=", price, "and c_quantity >=", quantity, "order by c_price desc";
}

bool scanInteger64(const char* text, int64_t& value) { return std::sscanf(text, "%" SCNd64, &value) == 1; }

bool scanInteger32(const char* text, int32_t& value) { return std::sscanf(text, "%" SCNd32, &value) == 1; }
