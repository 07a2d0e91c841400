#pragma once
// The report's print preview: the PDF the office made, with Print and Close.
#include <QDialog>

class QPdfDocument;
class QPdfView;
class QPrinter;
class QPushButton;

class TReportPreviewForm : public QDialog {
  Q_OBJECT
 public:
  explicit TReportPreviewForm(QWidget* parent = nullptr);
  ~TReportPreviewForm() override;

  // False when the file is no readable PDF with at least one page.
  bool load(const QString& pdfPath);
  int pageCount() const;
  // Prints every page onto the printer; false when nothing could be drawn.
  bool printDocument(QPrinter& printer);

 private Q_SLOTS:
  void printClick();

 private:
  QPdfDocument* document_;
  QPdfView* view_;
  QPushButton* print_;
  QPushButton* close_;
};
