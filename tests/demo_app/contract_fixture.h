// Contracts for the Contract and Query tab tests: made straight through the
// engine where a test needs exact values, or through the Insert button.
#pragma once
#include <QString>
#include <vector>

#include "app/demo_database.h"
#include "demo_app_support.h"
#include "model/schema.h"
#include "varnel/cursor.h"

class TVarnelForm;
class scriptedPrompter;

// Inserts one contract and commits.
dbReference<rContract> addContract(int32_t id, dbReference<rBuyer> buyer, dbReference<rProduct> product,
                                   int32_t stamp, int32_t quantity, int64_t price);
// The records of a table in table order; the reading ends the transaction.
template <class T>
std::vector<dbReference<T>> allRecords() {
  std::vector<dbReference<T>> refs = referencesOf<T>();
  testDatabase().commit();
  return refs;
}
// The contracts array of a buyer or product, as object ids.
std::vector<varnel::oid_t> contractsOfBuyer(dbReference<rBuyer> buyer);
std::vector<varnel::oid_t> contractsOfProduct(dbReference<rProduct> product);
// Number of contracts stored.
uint32_t contractCount();
// Inserts n contracts through the Insert button, letting the progress
// window's modal loop run to the end.
void insertContractsByButton(TVarnelForm& form, scriptedPrompter& answers, int n);

class QWidget;
// With VARNEL_DEMO_SCREENSHOTS set to a folder, saves the widget's picture
// there as NAME.png (the README's screenshots); otherwise nothing.
void screenshot(QWidget* widget, const char* name);
