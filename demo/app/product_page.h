// The Product page: all products in table order in an editable grid, each
// cell written to the database when its editor closes, the colour chosen
// from a list laid over the cell; bulk insertion and delete all.
#pragma once
#include "app/demo_page.h"
#include "app/record_table_model.h"
#include "model/schema.h"

class QComboBox;
class QPainter;
class QPushButton;
class TStringGrid;

class ProductPage : public TDemoPage {
  Q_OBJECT

 public:
  explicit ProductPage(TDemoDatabase& database);
  ~ProductPage() override;

  // The page's controls.
  TStringGrid* p_StringGrid = nullptr;
  QComboBox* p_color = nullptr;
  QWidget* Panel1 = nullptr;
  QPushButton* p_insert = nullptr;
  QPushButton* p_delete = nullptr;

  seekableCursor<rProduct> productCursor{varnel::dbCursorForReading};
  int editRow = 0;
  int editCol = 0;
  QString editText;

  // The grid's columns, once the database is open.
  void prepareProductGrid();
  void showProductTab();
  // Selects the products again: row count and status, or the failure.
  bool refreshProducts();
  QString p_StringGridCellText(int col, int row);
  void p_StringGridDrawCell(QPainter* painter, int col, int row, const QRect& rect, bool focused);
  QString p_StringGridGetEditText(int col, int row);
  void p_StringGridSetEditText(int col, int row, const QString& text);
  void p_StringGridSelectCell(int col, int row);
  void p_colorChange(int item);
  void p_insertClick();
  void p_deleteClick();
  // The cell being edited is written now (the page is being left, another
  // cell chosen).
  void commitProductEdit();

 protected:
  // Escape on the colour list closes it without a choice.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  cursorTableModel<rProduct>* productModel = nullptr;
};
