/* Loaded first in <head> of a copy of each report page: records every uncaught script error and every
 * alert, then, once the page has settled, what the page shows, as JSON in <pre id="kes-probe">. */
(function () {
  'use strict';
  var errors = [];
  var alerts = 0;
  window.addEventListener('error', function (e) { errors.push(String(e.message) + ' @' + e.filename + ':' + e.lineno); });
  window.addEventListener('unhandledrejection', function (e) { errors.push('rejection: ' + e.reason); });
  window.alert = function () { alerts++; };

  function drawn(canvas) {
    if (!canvas || !canvas.width || !canvas.height) return false;
    var pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    for (var i = 3; i < pixels.length; i += 4) if (pixels[i] !== 0) return true;
    return false;
  }

  function probe() {
    var $ = window.jQuery;
    var result = { errors: errors, alerts: alerts, tables: [], charts: [], tabs: 0, tabsActive: 0, folded: 0,
                   hostileElements: document.querySelectorAll('img[src="x"]').length,
                   text: document.body.innerText };
    if ($ && $.fn.dataTable) {
      $('table.display').each(function () {
        if (!this.id || !$.fn.dataTable.isDataTable(this)) return;
        var api = $(this).DataTable();
        result.tables.push({ id: this.id, rows: api.rows().count(), shown: $(this).find('tbody tr').not(':has(td.dataTables_empty)').length });
      });
    }
    var viewWidth = document.documentElement.clientWidth;
    document.querySelectorAll('.googlegraphs').forEach(function (graph) {
      var canvas = graph.querySelector('canvas');
      var chart = canvas && window.Chart && window.Chart.getChart ? window.Chart.getChart(canvas) : null;
      // A legend entry reaching past its canvas is cut there; a canvas reaching past the view is off it.
      var legendCut = 0;
      if (chart && chart.legend && chart.legend.legendHitBoxes) {
        chart.legend.legendHitBoxes.forEach(function (box) { if (box.left + box.width > chart.width) legendCut++; });
      }
      result.charts.push({ id: graph.id, drawn: drawn(canvas), legendCut: legendCut,
                           inView: graph.getBoundingClientRect().right <= viewWidth });
    });
    result.pageWider = document.documentElement.scrollWidth > viewWidth;
    result.tabs = document.querySelectorAll('[id] > ul').length;
    result.tabsActive = document.querySelectorAll('.ui-tabs .ui-tabs-active').length;
    result.folded = document.querySelectorAll('.more .morelink').length;
    var out = document.createElement('pre');
    out.id = 'kes-probe';
    out.textContent = JSON.stringify(result);
    document.body.appendChild(out);
  }
  window.addEventListener('load', function () { window.setTimeout(probe, 1000); });
})();
