// The records of a cursor as a table model: each cell is read from the
// cursor when the view asks for it, so nothing is copied however long the
// selection. Rows are numbered from 0 as the model counts them; the grids
// count the header as row 0 and call `cellText` with their own numbering.
#pragma once
#include <QAbstractTableModel>
#include <QStringList>

#include "app/seekable_cursor.h"

class recordTableModel : public QAbstractTableModel {
 public:
  recordTableModel(QStringList headers, QObject* parent) : QAbstractTableModel(parent), headers(std::move(headers)) {}

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : records; }
  int columnCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(headers.size());
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= records || (role != Qt::DisplayRole && role != Qt::EditRole)) return {};
    return recordText(index.row(), index.column());
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return headerText(section);
  }

  Qt::ItemFlags flags(const QModelIndex& index) const override {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (editable) f |= Qt::ItemIsEditable;
    return f;
  }

  // The cells are written by their page's handlers; the view only reports.
  bool setData(const QModelIndex&, const QVariant&, int) override { return false; }

  // The selection changed: `count` rows from now on, all read afresh.
  void setRecordCount(int count) {
    beginResetModel();
    records = count < 0 ? 0 : count;
    endResetModel();
  }
  void setEditable(bool allowed) { editable = allowed; }

  // Row 0 is the header, row r >= 1 the record at r - 1.
  QString cellText(int col, int row) const {
    if (row == 0) return headerText(col);
    if (row < 1 || row > records || col < 0 || col >= headers.size()) return {};
    return recordText(row - 1, col);
  }

 protected:
  virtual QString recordText(int row, int col) const = 0;
  virtual QString headerText(int col) const { return headers.value(col); }

 private:
  QStringList headers;
  int records = 1;
  bool editable = false;
};

// Over a seekable cursor, each column's text made by `fieldText`.
template <class T>
class cursorTableModel : public recordTableModel {
 public:
  using textOf = QString (*)(const T& record, int col);

  cursorTableModel(seekableCursor<T>& cursor, QStringList headers, textOf fieldText, QObject* parent)
      : recordTableModel(std::move(headers), parent), cursor(cursor), fieldText(fieldText) {}

 protected:
  QString recordText(int row, int col) const override {
    const T* record = cursor.seek(static_cast<uint32_t>(row));
    return record != nullptr ? fieldText(*record, col) : QString();
  }

 private:
  seekableCursor<T>& cursor;
  textOf fieldText;
};
