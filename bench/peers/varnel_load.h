// The dataset as records of the demo's classes, for every benchmark that
// loads it into the engine.
#pragma once
#include <vector>

#include "model/schema.h"
#include "peers.h"

namespace peers {

// The ids the buyers and products got, for the contracts that name them.
struct VarnelLoad {
  std::vector<varnel::dbReference<rBuyer>> buyers;
  std::vector<varnel::dbReference<rProduct>> products;

  // Inserts the buyers, the products and then the contracts, within the
  // current transaction (the caller commits).
  void insertAll(const Dataset& data);
  // The record of contract `c`, naming the inserted buyer and product.
  rContract contractOf(const ContractRow& c) const;
};

}  // namespace peers
