/* The page functions the report pages call: goToURL, the "shorten" plug-in that folds long cells behind
 * more/less, the FixedColumns constructor of the DataTables calls, and the chart loader's calls
 * (google.load, setOnLoadCallback, arrayToDataTable, AreaChart, PieChart) drawn with Chart.js.
 * Everything is local: no page refers to a remote address. */
(function (window, $) {
  'use strict';

  window.goToURL = function (url) {
    window.location.href = url;
  };

  /* Texts in the pages' arrays are HTML-escaped; charts draw them as text. An inert document never
   * runs or loads anything it parses. */
  var parser = new window.DOMParser();
  function toText(value) {
    if (typeof value !== 'string') return value;
    return parser.parseFromString(value.replace(/<br\s*\/?>/gi, ' '), 'text/html').body.textContent;
  }
  function toNumber(value) {
    if (typeof value === 'number') return value;
    var n = parseFloat(toText(value));
    return isNaN(n) ? null : n;
  }

  /* shorten: an element whose text is longer than showChars shows its first characters, "..." and a
   * "more" link; the link toggles the whole content. Running it again on an element does nothing. */
  $.fn.shorten = function (settings) {
    var config = $.extend({ showChars: 100, moreText: 'more', lessText: 'less' }, settings);
    return this.each(function () {
      var $el = $(this);
      if ($el.data('kesShorten')) return;
      var text = $el.text();
      if (text.length <= config.showChars) return;
      $el.data('kesShorten', true);
      var full = $('<span class="shorten_full"></span>').append($el.contents()).hide();
      var brief = $('<span class="shorten_brief"></span>').text(text.substr(0, config.showChars) + '...');
      var link = $('<a href="#" class="morelink"></a>').text(config.moreText);
      link.on('click', function (event) {
        event.preventDefault();
        var open = full.is(':visible');
        full.toggle(!open);
        brief.toggle(open);
        link.text(open ? config.moreText : config.lessText);
      });
      $el.append(brief, full, link);
    });
  };

  /* The pages call "new FixedColumns(table, options)". The extension's own class when it takes this
   * DataTables version; otherwise a stand-in, which with no fixed columns has nothing to do. */
  window.FixedColumns = function (table, options) {
    var Real = $.fn.dataTable && $.fn.dataTable.FixedColumns;
    if (Real) {
      try {
        return new Real(table, options);
      } catch (e) {
        if (window.console) window.console.warn('FixedColumns: ' + e);
      }
    }
    this.s = { iLeftColumns: (options && options.iLeftColumns) || 0 };
    this.fnUpdate = function () {};
    this.fnRedrawLayout = function () {};
  };

  var palette = ['#3366cc', '#dc3912', '#ff9900', '#109618', '#990099', '#0099c6', '#dd4477', '#66aa00'];

  function withAlpha(color, alpha) {
    var canvas = document.createElement('canvas').getContext('2d');
    canvas.fillStyle = color;
    var parsed = canvas.fillStyle;
    if (parsed.charAt(0) === '#') {
      var r = parseInt(parsed.substr(1, 2), 16), g = parseInt(parsed.substr(3, 2), 16), b = parseInt(parsed.substr(5, 2), 16);
      return 'rgba(' + r + ',' + g + ',' + b + ',' + alpha + ')';
    }
    return parsed.replace(/rgba?\(([^,]+),([^,]+),([^,)]+).*$/, 'rgba($1,$2,$3,' + alpha + ')');
  }

  function titleOptions(options) {
    var style = options.titleTextStyle || {};
    return { display: !!options.title, text: toText(options.title || ''), color: style.color || '#303030' };
  }

  function legendOptions(legend, fallback) {
    var position = (legend && legend.position) || fallback;
    if (position === 'none') return { display: false };
    var align = legend && legend.alignment === 'end' ? 'end' : legend && legend.alignment === 'start' ? 'start' : 'center';
    return { display: true, position: position === 'right' || position === 'left' || position === 'bottom' ? position : 'top', align: align };
  }

  var background = {
    id: 'kesBackground',
    beforeDraw: function (chart, args, options) {
      if (!options.color) return;
      var ctx = chart.ctx;
      ctx.save();
      ctx.fillStyle = options.color;
      ctx.fillRect(0, 0, chart.width, chart.height);
      ctx.restore();
    }
  };

  /* Text on each slice: its value, its percentage or nothing, in the slice text colour. */
  var sliceText = {
    id: 'kesSliceText',
    afterDatasetsDraw: function (chart, args, options) {
      if (!options.mode || options.mode === 'none') return;
      var data = chart.data.datasets[0].data;
      var total = data.reduce(function (sum, v) { return sum + (v || 0); }, 0);
      var ctx = chart.ctx;
      ctx.save();
      ctx.fillStyle = options.color || 'white';
      ctx.font = '12px sans-serif';
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      chart.getDatasetMeta(0).data.forEach(function (arc, i) {
        var value = data[i] || 0;
        if (!value) return;
        var text = options.mode === 'percentage' ? (total ? (100 * value / total).toFixed(1) + '%' : '') : String(value);
        var at = arc.tooltipPosition();
        ctx.fillText(text, at.x, at.y);
      });
      ctx.restore();
    }
  };

  /* Chart.js gives a legend beside the chart at most half its width and lets a longer entry run past the
   * edge: such a legend goes below the chart, where it has the whole width. */
  function keepLegendWhole(chart) {
    var legend = chart.legend;
    var options = chart.options.plugins.legend;
    if (!legend || !options.display || (options.position !== 'right' && options.position !== 'left')) return;
    var cut = (legend.legendHitBoxes || []).some(function (box) { return box.left < 0 || box.left + box.width > chart.width; });
    if (!cut) return;
    options.position = 'bottom';
    chart.update();
  }

  function canvasIn(element) {
    while (element.firstChild) element.removeChild(element.firstChild);
    var canvas = document.createElement('canvas');
    element.appendChild(canvas);
    return canvas;
  }

  function AreaChart(element) { this.element = element; }
  AreaChart.prototype.draw = function (data, options) {
    options = options || {};
    var series = options.series || [];
    var datasets = data.columns.slice(1).map(function (label, i) {
      var color = (series[i] && series[i].color) || palette[i % palette.length];
      return {
        label: label,
        data: data.rows.map(function (row) { return toNumber(row[i + 1]); }),
        borderColor: color,
        backgroundColor: withAlpha(color, 0.3),
        borderWidth: series[i] && series[i].lineWidth !== undefined ? series[i].lineWidth : 2,
        fill: true,
        pointRadius: 2
      };
    });
    this.chart = new window.Chart(canvasIn(this.element), {
      type: 'line',
      data: { labels: data.rows.map(function (row) { return toText(row[0]); }), datasets: datasets },
      options: {
        animation: false,
        responsive: true,
        maintainAspectRatio: false,
        plugins: { title: titleOptions(options), legend: legendOptions(options.legend, 'right'),
                   kesBackground: { color: options.backgroundColor } }
      },
      plugins: [background]
    });
    keepLegendWhole(this.chart);
  };

  /* "is3D" is drawn flat. */
  function PieChart(element) { this.element = element; }
  PieChart.prototype.draw = function (data, options) {
    options = options || {};
    var slices = options.slices || [];
    var colors = data.rows.map(function (row, i) { return (slices[i] && slices[i].color) || palette[i % palette.length]; });
    this.chart = new window.Chart(canvasIn(this.element), {
      type: 'pie',
      data: {
        labels: data.rows.map(function (row) { return toText(row[0]); }),
        datasets: [{ data: data.rows.map(function (row) { return toNumber(row[1]); }), backgroundColor: colors, borderWidth: 1 }]
      },
      options: {
        animation: false,
        responsive: true,
        maintainAspectRatio: false,
        plugins: {
          title: titleOptions(options),
          legend: legendOptions(options.legend, 'right'),
          kesBackground: { color: options.backgroundColor },
          kesSliceText: { mode: options.pieSliceText === undefined ? 'percentage' : options.pieSliceText,
                          color: (options.pieSliceTextStyle || {}).color }
        }
      },
      plugins: [background, sliceText]
    });
    keepLegendWhole(this.chart);
  };

  var google = window.google = window.google || {};
  google.load = function () {};
  google.setOnLoadCallback = function (callback) {
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', function () { callback(); });
    } else {
      window.setTimeout(callback, 0);
    }
  };
  google.visualization = {
    arrayToDataTable: function (rows) {
      return { columns: (rows[0] || []).map(toText), rows: rows.slice(1) };
    },
    AreaChart: AreaChart,
    PieChart: PieChart
  };
})(window, window.jQuery);
