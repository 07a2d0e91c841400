/*
 * Turns the dataset's rows into buyer, product and contract records and inserts them into the open
 * database. Buyer and product references are kept in dataset order, so a contract row that names
 * its buyer and product by index resolves to references through contractOf. insertAll must
 * therefore run before contractOf. Every insert passes through inserted, which throws on a null
 * reference.
 */
#include "varnel_load.h"

#include <stdexcept>

#include "varnel/cursor.h"

namespace peers {

namespace {

// A load that lost a row would measure another workload.
template <class T>
varnel::dbReference<T> inserted(varnel::dbReference<T> ref) {
  if (ref.isNull()) throw std::runtime_error("an insert failed while loading the data");
  return ref;
}

}  // namespace

void VarnelLoad::insertAll(const Dataset& data) {
  // Clearing drops the references of any earlier load, so the indices start again from zero.
  buyers.clear();
  products.clear();
  buyers.reserve(data.buyers.size());
  products.reserve(data.products.size());
  for (const BuyerRow& b : data.buyers) {
    rBuyer r;
    r.b_name = b.name.c_str();
    r.b_passwd = b.passwd.c_str();
    r.b_email = b.email.c_str();
    r.b_money = b.money;
    buyers.push_back(inserted(varnel::insert(r)));
  }
  for (const ProductRow& p : data.products) {
    rProduct r;
    r.p_name = p.name.c_str();
    r.p_material = p.material.c_str();
    r.p_color = p.color.c_str();
    r.p_weight = p.weight;
    r.p_price = p.price;
    products.push_back(inserted(varnel::insert(r)));
  }
  // Contracts come last because contractOf looks up buyers and products that must already be
  // inserted.
  for (const ContractRow& c : data.contracts) inserted(varnel::insert(contractOf(c)));
}

rContract VarnelLoad::contractOf(const ContractRow& c) const {
  rContract r;
  r.c_id = c.id;
  r.c_delivery.stamp = c.delivery;
  r.c_quantity = c.quantity;
  r.c_price = c.price;
  // c.product and c.buyer index the vectors filled by insertAll.
  r.product = products[c.product];
  r.buyer = buyers[c.buyer];
  return r;
}

}  // namespace peers
