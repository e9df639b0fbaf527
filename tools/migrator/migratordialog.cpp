#include "tools/migrator/migratordialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace KES_MIGRATOR {

namespace {

// Drawn rather than loaded, so the dialog needs no image files: an empty box, a ticked and an unticked
// box, a green check and a red cross.
QPixmap DrawImage(int image) {
  QPixmap pixmap(20, 16);
  pixmap.fill(Qt::transparent);
  if (image == 0) return pixmap;
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRect box(3, 1, 13, 13);
  switch (image) {
    case 1:
    case 2:
      painter.setPen(QPen(Qt::darkGray, 1));
      painter.setBrush(Qt::white);
      painter.drawRect(box);
      if (image == 1) {
        painter.setPen(QPen(QColor(0, 90, 180), 2));
        painter.drawPolyline(QPolygon({QPoint(6, 8), QPoint(9, 11), QPoint(14, 4)}));
      }
      break;
    case 3:
      painter.setPen(QPen(QColor(0, 140, 60), 3));
      painter.drawPolyline(QPolygon({QPoint(4, 8), QPoint(8, 12), QPoint(16, 3)}));
      break;
    default:
      painter.setPen(QPen(QColor(200, 30, 30), 3));
      painter.drawLine(5, 3, 14, 12);
      painter.drawLine(14, 3, 5, 12);
  }
  return pixmap;
}

}  // namespace

QIcon CKesLegacyMigrator::RowIcon(int image) { return QIcon(DrawImage(image)); }

CKesLegacyMigrator::CKesLegacyMigrator(MigrationContext context, std::vector<std::unique_ptr<KesLegMigObject>> objects,
                                       QWidget* parent)
    : CDialogExx(QStringLiteral("CKesLegacyMigrator"), parent), model_(std::move(context), std::move(objects)) {
  setWindowTitle(QStringLiteral("Kestrava v8 - Migrator"));
  resize(836, 644);
  auto* layout = new QVBoxLayout(this);
  auto* header = new QWidget(this);
  header->setObjectName("header");
  header->setAutoFillBackground(true);
  QPalette band = header->palette();
  band.setColor(QPalette::Window, Qt::white);
  header->setPalette(band);
  auto* headerLayout = new QVBoxLayout(header);
  title_ = new QLabel(header);
  QFont bold = title_->font();
  bold.setBold(true);
  bold.setPointSize(bold.pointSize() + 3);
  title_->setFont(bold);
  text_ = new QLabel(header);
  text_->setWordWrap(true);
  headerLayout->addWidget(title_);
  headerLayout->addWidget(text_);
  layout->addWidget(header);

  list_ = new QTreeWidget(this);
  list_->setObjectName("objects");
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->header()->setStretchLastSection(true);
  list_->viewport()->installEventFilter(this);
  layout->addWidget(list_, 1);
  console_ = new QListWidget(this);
  console_->setObjectName("console");
  layout->addWidget(console_, 1);
  wait_ = new QWidget(this);
  wait_->setObjectName("wait");
  auto* waitLayout = new QHBoxLayout(wait_);
  waitLayout->setContentsMargins(0, 0, 0, 0);
  waitText_ = new QLabel(wait_);
  waitText_->setObjectName("waitText");
  abort_ = new QPushButton(QStringLiteral("Abort"), wait_);
  abort_->setObjectName("abort");
  waitLayout->addWidget(waitText_, 1);
  waitLayout->addWidget(abort_);
  wait_->hide();
  layout->addWidget(wait_);
  connect(abort_, &QPushButton::clicked, this, [this] { model_.Wait().RequestAbort(); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  migrate_ = new QPushButton(QStringLiteral("Migrate Selected Objects"), this);
  migrate_->setObjectName("migrate");
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName("close");
  buttons->addWidget(migrate_);
  buttons->addWidget(close);
  layout->addLayout(buttons);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  connect(migrate_, &QPushButton::clicked, this, [this] { OnMigrate(); });

  CListCtrlEx& rows = model_.List();
  connect(&rows, &CListCtrlEx::rowsReset, this, [this] { RefreshRows(); });
  connect(&rows, &CListCtrlEx::rowChanged, this, [this] { RefreshRows(); });
  connect(&rows, &CListCtrlEx::enabledChanged, list_, &QWidget::setEnabled);
  connect(&rows, &CListCtrlEx::columnsAdjusted, this, [this] {
    for (int column = 0; column < list_->columnCount(); ++column) list_->resizeColumnToContents(column);
  });
  connect(&rows, &CListCtrlEx::itemClicked, this,
          [this](int row, CListCtrlEx::HitPart part) { model_.OnListClick(row, part); });
  connect(&model_.Header(), &CStaticEx::changed, this, [this] { RefreshHeader(); });
  connect(&model_.Console(), &CConsoleWnd::messageAdded, this,
          [this](unsigned, const QString& text) { console_->addItem(text); });
  connect(&model_.Wait(), &WaitProcessing::changed, this, [this] {
    const WaitProcessing& wait = model_.Wait();
    waitText_->setText(wait.IsOpen() ? wait.GetText() : QString());
    abort_->setVisible(wait.IsOpen() && wait.HasAbortButton());
    wait_->setVisible(wait.IsOpen());
  });

  model_.OnInitDialog();
  migrate_->setEnabled(model_.IsMigrateEnabled());
  RefreshRows();
}

CKesLegacyMigrator::~CKesLegacyMigrator() { list_->viewport()->removeEventFilter(this); }

void CKesLegacyMigrator::OnMigrate() {
  migrate_->setEnabled(false);
  model_.OnMigrate();
  ++passes_;
  migrate_->setEnabled(model_.IsMigrateEnabled());
}

void CKesLegacyMigrator::RefreshHeader() {
  title_->setText(model_.Header().GetTitle());
  text_->setText(model_.Header().GetText());
}

void CKesLegacyMigrator::RefreshRows() {
  CListCtrlEx& rows = model_.List();
  if (list_->headerItem()->text(0) != rows.GetColumns().value(0)) list_->setHeaderLabels(rows.GetColumns());
  while (list_->topLevelItemCount() > rows.GetItemCount()) delete list_->takeTopLevelItem(list_->topLevelItemCount() - 1);
  while (list_->topLevelItemCount() < rows.GetItemCount()) list_->addTopLevelItem(new QTreeWidgetItem);
  for (int row = 0; row < rows.GetItemCount(); ++row) {
    QTreeWidgetItem* item = list_->topLevelItem(row);
    for (int column = 0; column < rows.GetColumns().size(); ++column) item->setText(column, rows.GetItemText(row, column));
    item->setIcon(0, RowIcon(rows.GetItemImage(row)));
    item->setSelected(rows.IsSelected(row));
  }
  list_->repaint();
}

bool CKesLegacyMigrator::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_->viewport() && event->type() == QEvent::MouseButtonRelease) {
    const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
    const QModelIndex index = list_->indexAt(at);
    if (index.isValid()) {
      const QRect cell = list_->visualRect(index.siblingAtColumn(0));
      const int iconRight = cell.left() + list_->iconSize().width() + 2 * list_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 4;
      const bool onIcon = index.column() == 0 && at.x() < qMax(iconRight, cell.left() + 22);
      model_.List().OnItemClick(index.row(), onIcon ? CListCtrlEx::HitIcon : CListCtrlEx::HitLabel);
    }
  }
  return CDialogExx::eventFilter(watched, event);
}

QJsonObject CKesLegacyMigrator::ModelJson() const {
  auto& model = const_cast<CKesLegacyMigratorModel&>(model_);
  QJsonArray rows;
  CListCtrlEx& list = model.List();
  for (int row = 0; row < list.GetItemCount(); ++row)
    rows.append(QJsonObject{{"text", list.GetItemText(row, 0)},
                            {"found", list.GetItemText(row, 1)},
                            {"status", list.GetItemText(row, 2)},
                            {"image", list.GetItemImage(row)}});
  QJsonArray console;
  for (const QString& line : model.Console().GetTexts()) console.append(line);
  return {{"rows", rows},
          {"title", model.Header().GetTitle()},
          {"header", model.Header().GetText()},
          {"migrateEnabled", model.IsMigrateEnabled()},
          {"console", console},
          {"passes", passes_}};
}

}  // namespace KES_MIGRATOR
