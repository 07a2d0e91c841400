/*
 * Shows a PDF file in a modal dialog and prints it. load fills the QPdfDocument that the
 * multi-page view displays. The Print button opens the system print dialog, and when the user
 * accepts it, printDocument renders each page to an image and draws it on the printer.
 */
#include "report_preview.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfPageRenderer>
#include <QPdfView>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QScroller>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// Pages are drawn as images; more than this gains nothing on paper and
// costs a lot of memory on a fine printer.
constexpr int maxPrintDpi = 300;
}  // namespace

TReportPreviewForm::TReportPreviewForm(QWidget* parent)
    : QDialog(parent),
      document_(new QPdfDocument(this)),
      view_(new QPdfView(this)),
      print_(new QPushButton(tr("&Print"), this)),
      close_(new QPushButton(tr("&Close"), this)) {
  setObjectName("TReportPreviewForm");
  setWindowTitle(tr("Print Preview"));
  setModal(true);
  view_->setObjectName("r_view");
  print_->setObjectName("r_print");
  close_->setObjectName("r_close");
  view_->setDocument(document_);
  view_->setPageMode(QPdfView::PageMode::MultiPage);
  view_->setZoomMode(QPdfView::ZoomMode::FitInView);
  view_->setBackgroundRole(QPalette::Dark);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(print_);
  buttons->addWidget(close_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(view_, 1);
  layout->addLayout(buttons);
  resize(640, 820);

  // Close is the default button, so Enter closes the dialog instead of starting a print.
  close_->setDefault(true);
  connect(print_, &QPushButton::clicked, this, &TReportPreviewForm::printClick);
  connect(close_, &QPushButton::clicked, this, &QDialog::accept);
}

TReportPreviewForm::~TReportPreviewForm() {
  // The view forgets its render thread and its flick gesture when destroyed;
  // handing them back first frees them.
  QScroller::ungrabGesture(view_->viewport());
  for (auto* renderer : view_->findChildren<QPdfPageRenderer*>())
    renderer->setRenderMode(QPdfPageRenderer::RenderMode::SingleThreaded);
}

bool TReportPreviewForm::load(const QString& pdfPath) {
  // A file that loads without error but has no pages is refused as well, so the Qt UI's preview
  // shows nothing for it.
  return document_->load(pdfPath) == QPdfDocument::Error::None && document_->pageCount() > 0;
}

int TReportPreviewForm::pageCount() const { return document_->pageCount(); }

void TReportPreviewForm::printClick() {
  QPrinter printer(QPrinter::HighResolution);
  printer.setDocName(windowTitle());
  QPrintDialog dialog(&printer, this);
  // The printer is used only when the user accepts the dialog; a cancelled dialog prints nothing.
  if (dialog.exec() == QDialog::Accepted) printDocument(printer);
}

bool TReportPreviewForm::printDocument(QPrinter& printer) {
  if (document_->pageCount() <= 0) return false;
  QPainter painter;
  if (!painter.begin(&printer)) return false;
  // The image resolution follows the printer's resolution but never exceeds maxPrintDpi. A 600 dpi
  // printer gets 300 dpi images, and a 150 dpi printer gets 150 dpi images.
  const int dpi = std::min(printer.resolution(), maxPrintDpi);
  for (int page = 0; page < document_->pageCount(); ++page) {
    // Each page after the first starts a new sheet, and a failing newPage stops printing with
    // false.
    if (page > 0 && !printer.newPage()) return false;
    const QSizeF points = document_->pagePointSize(page);
    // PDF page sizes are in points, 72 per inch. For example, an A4 page of 595 × 842 points at
    // 300 dpi becomes 2479 × 3508 pixels after rounding.
    const QSize pixels = (points * dpi / 72.0).toSize();
    const QImage image = document_->render(page, pixels);
    if (image.isNull()) return false;
    // Fit the page into the printable area, keeping its proportions.
    const QRect area = painter.viewport();
    QSize target = pixels.scaled(area.size(), Qt::KeepAspectRatio);
    painter.drawImage(QRect(area.topLeft(), target), image);
  }
  return painter.end();
}
