"""DIR/index.html: one page over the manifest, a row per video, to look a run over.

The page stands alone: its style and its one small script are inside it, nothing
is fetched from anywhere, and a Content-Security-Policy lets it run that script
only (by its hash) and show pictures from files only. Pictures are linked by
their paths relative to DIR, so the folder can be moved or copied as a whole.
Every text that comes from a file, a path or an error is HTML-escaped.

Rows come failed first (then cancelled, done, skipped), each group in input
order; a click on a column's heading sorts by it (again: the other way).
When the page has loaded, its script counts the pictures that loaded and those
that did not, into the page's `data-pictures-loaded` / `-failed` attributes and
its footer.
"""
import base64
import hashlib
import html
import json
import os
import urllib.parse

from velimage.batch import manifest, outputs

NAME = "index.html"
PICTURE_EXTENSIONS = {".png", ".jpg", ".jpeg", ".webp", ".bmp"}  # what a browser shows
STATUS_ORDER = {"failed": 0, "cancelled": 1, "done": 2, "skipped": 3}

SCRIPT = """
(function () {
  var table = document.getElementById("videos");
  var body = table.tBodies[0];
  var heads = table.tHead.rows[0].cells;
  var sortedBy = -1, down = false;
  function key(row, k) {
    var cell = row.cells[k];
    var v = cell.getAttribute("data-sort");
    if (v === null) return cell.textContent.toLowerCase();
    var n = Number(v);
    return isNaN(n) ? v : n;
  }
  function sortBy(k) {
    down = sortedBy === k ? !down : false;
    sortedBy = k;
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      var x = key(a, k), y = key(b, k);
      var c = x < y ? -1 : x > y ? 1 : Number(a.getAttribute("data-order")) -
        Number(b.getAttribute("data-order"));
      return down ? -c : c;
    });
    rows.forEach(function (r) { body.appendChild(r); });
    for (var i = 0; i < heads.length; i++)
      heads[i].setAttribute("aria-sort", i === k ? (down ? "descending" : "ascending") : "none");
  }
  for (var i = 0; i < heads.length; i++)
    heads[i].addEventListener("click", sortBy.bind(null, i));
  window.addEventListener("load", function () {
    var pictures = document.images, loaded = 0, failed = [];
    for (var i = 0; i < pictures.length; i++) {
      if (pictures[i].complete && pictures[i].naturalWidth > 0) loaded++;
      else failed.push(pictures[i].getAttribute("src"));
    }
    document.body.setAttribute("data-pictures-loaded", String(loaded));
    document.body.setAttribute("data-pictures-failed", String(failed.length));
    document.getElementById("pictures").textContent = loaded + " of " + pictures.length +
      " pictures shown" + (failed.length ? "; missing: " + failed.join(", ") : "");
  });
})();
"""

STYLE = """
body { font: 14px/1.4 sans-serif; margin: 1em; color: #222; }
table { border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 4px 6px; vertical-align: top; text-align: left; }
th { background: #eee; cursor: pointer; user-select: none; }
th[aria-sort=ascending]::after { content: " \\25B2"; }
th[aria-sort=descending]::after { content: " \\25BC"; }
td.n { text-align: right; white-space: nowrap; }
tr.failed td { background: #fde8e8; }
tr.cancelled td { background: #fff6dd; }
td.picture img { max-width: 240px; max-height: 160px; display: block; }
td.path { word-break: break-all; max-width: 28em; }
ul { margin: 0; padding-left: 1.2em; }
"""

COLUMNS = ["picture", "video", "status", "reason", "warnings", "retries", "frames",
           "duration (s)", "size", "codec", "time taken (s)"]


def _e(value):
    return html.escape("" if value is None else str(value), quote=True)


def _picture(out_dir, line):
    """The path under DIR of the picture that shows the video (its thumbnail, sheet or
    first saved frame), or None."""
    for rel in line.get("outputs") or []:
        if os.path.splitext(rel)[1].lower() in PICTURE_EXTENSIONS and \
                os.path.isfile(os.path.join(out_dir, rel)):
            return rel
    return None


def _size(n):
    if n is None:
        return ""
    for unit in ("bytes", "KB", "MB", "GB"):
        if n < 1000 or unit == "GB":
            return ("%d %s" % (n, unit)) if unit == "bytes" else "%.1f %s" % (n, unit)
        n /= 1000.0
    return ""


def _list(items):
    return "<ul>%s</ul>" % "".join("<li>%s</li>" % _e(i) for i in items) if items else ""


def _row(out_dir, line, order):
    video = line.get("video") or line.get("probe") or {}
    status = line.get("status", "")
    picture = _picture(out_dir, line)
    cells = []
    if picture:
        src = urllib.parse.quote(picture)
        cells.append('<td class="picture" data-sort="1"><a href="%s"><img src="%s" alt="%s" '
                     'loading="eager"></a></td>' % (_e(src), _e(src), _e(picture)))
    else:
        cells.append('<td class="picture" data-sort="0"></td>')
    name = line.get("name") or line.get("input")
    cells.append('<td class="path" title="%s">%s</td>' % (_e(line.get("input")), _e(name)))
    cells.append('<td data-sort="%d">%s</td>' % (STATUS_ORDER.get(status, 9), _e(status)))
    cells.append("<td>%s</td>" % _e(line.get("reason")))
    warnings = [line["warning"]] if line.get("warning") else []
    cells.append('<td data-sort="%d">%s</td>' % (len(warnings), _list(warnings)))
    retries = ["%s%s" % ("frames %d-%d: " % (r["frames"][0], r["frames"][1] - 1)
                         if r.get("frames") else "", r.get("cause", ""))
               for r in line.get("retries") or []]
    cells.append('<td data-sort="%d">%s</td>' % (len(retries), _list(retries)))
    frames = video.get("frames")
    cells.append('<td class="n" data-sort="%s">%s</td>' % (
        _e(frames if frames is not None else -1), _e(frames)))
    duration = video.get("duration")
    cells.append('<td class="n" data-sort="%s">%s</td>' % (
        _e(duration if duration is not None else -1),
        _e("%.2f" % duration if isinstance(duration, (int, float)) else "")))
    size = line.get("input_size")
    cells.append('<td class="n" data-sort="%s">%s</td>' % (_e(size if size is not None else -1),
                                                           _e(_size(size))))
    cells.append("<td>%s</td>" % _e(video.get("codec")))
    seconds = line.get("seconds") or 0
    cells.append('<td class="n" data-sort="%s">%s</td>' % (_e(seconds), _e("%.2f" % seconds)))
    return '<tr class="%s" data-order="%d">%s</tr>' % (_e(status), order, "".join(cells))


def page(out_dir, lines):
    """The page's HTML for the manifest lines."""
    ordered = sorted(enumerate(lines),
                     key=lambda p: (STATUS_ORDER.get(p[1].get("status"), 9), p[0]))
    rows = "\n".join(_row(out_dir, line, k) for k, (_, line) in enumerate(ordered))
    counts = {}
    for line in lines:
        counts[line.get("status")] = counts.get(line.get("status"), 0) + 1
    summary = ", ".join("%d %s" % (counts[s], s) for s in STATUS_ORDER if counts.get(s))
    jobs = sorted({str(line.get("job")) for line in lines})
    digest = base64.b64encode(hashlib.sha256(SCRIPT.encode("utf-8")).digest()).decode("ascii")
    policy = ("default-src 'none'; img-src 'self' file: data:; style-src 'unsafe-inline'; "
              "script-src 'sha256-%s'" % digest)
    return """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="%s">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>velimage batch: %s</title>
<style>%s</style>
</head>
<body>
<h1>velimage batch: %s</h1>
<p id="summary">%d videos: %s. Job %s; manifest <a href="%s">%s</a>.</p>
<table id="videos">
<thead><tr>%s</tr></thead>
<tbody>
%s
</tbody>
</table>
<p id="pictures"></p>
<script>%s</script>
</body>
</html>
""" % (_e(policy), _e(out_dir), STYLE, _e(out_dir), len(lines), _e(summary), _e(", ".join(jobs)),
       _e(manifest.NAME), _e(manifest.NAME),
       "".join('<th aria-sort="none">%s</th>' % _e(c) for c in COLUMNS), rows, SCRIPT)


def read_manifest(out_dir):
    """Every line of DIR/manifest.jsonl, in its order; lines that do not parse are left out."""
    lines = []
    with open(os.path.join(out_dir, manifest.NAME), encoding="utf-8") as f:
        for text in f:
            try:
                line = json.loads(text)
            except ValueError:
                continue
            if isinstance(line, dict):
                lines.append(line)
    return lines


def write_report(out_dir, lines=None):
    """Write DIR/index.html over the manifest (lines: its lines, else read from it);
    returns its path."""
    if lines is None:
        lines = read_manifest(out_dir)
    final = os.path.join(out_dir, NAME)
    with outputs.written(final) as tmp:
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(page(out_dir, lines))
    return final
