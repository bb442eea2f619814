// The NAS site's built-in page: markup, dark style and the script that lists folders, opens the viewer and
// stops the site. Every request is relative to the page, so it works under any host name or address.
#include "services/nas/nas_page.h"

namespace qm {

// Lets a browser walk the shared folders, view or download files and stop the server, all from one
// page without outside resources. The script starts with list(''), which fetches "net" for a
// folder and hands the items to fill; a click on a row goes through openItem, which either calls
// list again for a folder or loads the file from "raw". Two variables carry the state: cur is the
// folder the up button starts from, item the file the download button asks "dl" for. RenderNasPage
// replaces the marks before the text is sent.
const char NasPageTemplate[] = R"NASPAGE(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, maximum-scale=1">
<title>__NAME__ · Quelmora NAS</title>
<style>
*{box-sizing:border-box}
body{margin:0;padding-bottom:56px;background:#0F1319;color:#E5E7EB;font:14px -apple-system,BlinkMacSystemFont,"Segoe UI","PingFang SC","Microsoft YaHei",sans-serif}
header{position:sticky;top:0;z-index:5;display:flex;align-items:center;gap:12px;padding:12px 16px;background:#161B23;border-bottom:1px solid #232A34}
.logo{flex:none;width:30px;height:30px;border-radius:9px;background:linear-gradient(135deg,#22D3EE,#0891B2);display:flex;align-items:center;justify-content:center;color:#0F1319;font-weight:700;font-size:16px}
.title{flex:1;min-width:0}
.title b{display:block;font-size:15px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.title span{color:#8B949E;font-size:12px}
button{background:#1B2129;color:#E5E7EB;border:1px solid #2A323D;border-radius:8px;padding:6px 12px;font:inherit;cursor:pointer}
button:active{background:#232A34}
#up{display:none}
#crumb{padding:10px 16px;color:#8B949E;border-bottom:1px solid #232A34;word-break:break-all}
a{color:#22D3EE;text-decoration:none;cursor:pointer}
#list{padding:6px 8px}
.row{display:flex;align-items:center;gap:12px;padding:10px;border-radius:10px;cursor:pointer}
.row:active{background:#1B2129}
.ico{flex:none;width:30px;font-size:22px;text-align:center}
.meta{min-width:0}
.meta b{display:block;word-break:break-all}
.meta span{color:#8B949E;font-size:12px}
.box{margin:24px 16px;padding:28px 16px;border:1px dashed #2A323D;border-radius:12px;text-align:center;color:#8B949E;line-height:1.8}
footer{position:fixed;left:0;right:0;bottom:0;display:flex;justify-content:space-between;gap:12px;padding:12px 16px;background:#161B23;border-top:1px solid #232A34;color:#8B949E;font-size:12px}
#viewer{display:none;position:fixed;top:0;right:0;bottom:0;left:0;z-index:10;background:#000;flex-direction:column}
#vbar{display:flex;align-items:center;gap:8px;padding:10px 12px;background:#161B23;border-bottom:1px solid #232A34}
#vname{flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
#vbody{flex:1;min-height:0;display:flex;align-items:center;justify-content:center;overflow:auto}
#vbody img,#vbody video{max-width:100%;max-height:100%}
#vbody audio{width:90%}
</style>
</head>
<body>
<header><div class="logo">Q</div><div class="title"><b>__NAME__</b><span>__TPL__ · 文件放进根目录就能共享</span></div><button id="up">上一级</button></header>
<div id="crumb"></div>
<div id="list"></div>
<footer><span>__FOOT__</span><span>Quelmora · <a id="stop">停止 NAS</a></span></footer>
<div id="viewer"><div id="vbar"><span id="vname"></span><button id="vdl">下载</button><button id="vclose">关闭</button></div><div id="vbody"></div></div>
<script>
(function () {
  var cur = '', item = '';
  var ICON = {dir: '📁', video: '🎬', audio: '🎵', image: '🖼️', pdf: '📕', archive: '🗜️'};
  function $(id) { return document.getElementById(id); }
  function enc(p) { return encodeURIComponent(p); }
  function two(n) { return (n < 10 ? '0' : '') + n; }
  function size(n) {
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(0) + ' KB';
    if (n < 1073741824) return (n / 1048576).toFixed(1) + ' MB';
    return (n / 1073741824).toFixed(2) + ' GB';
  }
  function when(t) {
    var d = new Date(t * 1000);
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' +
        two(d.getHours()) + ':' + two(d.getMinutes());
  }
  function box(lines) {
    var l = $('list'), b = document.createElement('div');
    l.textContent = '';
    b.className = 'box';
    lines.forEach(function (t, i) {
      if (i) b.appendChild(document.createElement('br'));
      b.appendChild(document.createTextNode(t));
    });
    l.appendChild(b);
  }
  function link(text, level) {
    var a = document.createElement('a');
    a.textContent = text;
    a.onclick = function () { list(level); };
    return a;
  }
  function crumb(p) {
    var c = $('crumb'), acc = '';
    c.textContent = '';
    c.appendChild(link('根目录', ''));
    if (!p) return;
    p.split('/').forEach(function (part) {
      acc = acc ? acc + '/' + part : part;
      c.appendChild(document.createTextNode(' / '));
      c.appendChild(link(part, acc));
    });
  }
  function openItem(it, ip) {
    if (it.d) { list(ip); return; }
    var src = 'raw?path=' + enc(ip);
    if (it.k === 'text' || it.k === 'pdf') { window.open(src, '_blank'); return; }
    item = ip;
    var v = $('vbody'), el = null;
    v.textContent = '';
    $('vname').textContent = ip.split('/').pop();
    if (it.k === 'image') {
      el = document.createElement('img');
    } else if (it.k === 'video') {
      el = document.createElement('video');
      el.controls = true; el.autoplay = true; el.playsInline = true; el.setAttribute('playsinline', '');
    } else if (it.k === 'audio') {
      el = document.createElement('audio');
      el.controls = true; el.autoplay = true;
    }
    if (el) { el.src = src; v.appendChild(el); }
    $('viewer').style.display = 'flex';
  }
  function fill(p, items) {
    var l = $('list');
    l.textContent = '';
    if (!items.length) { box(['这个文件夹是空的', '把文件拷进 NAS 目录后刷新即可']); return; }
    items.forEach(function (it) {
      var row = document.createElement('div'), ic = document.createElement('div');
      var meta = document.createElement('div'), name = document.createElement('b');
      var sub = document.createElement('span'), ip = p ? p + '/' + it.n : it.n;
      row.className = 'row'; ic.className = 'ico'; meta.className = 'meta';
      ic.textContent = ICON[it.k] || '📄';
      name.textContent = it.n;
      sub.textContent = (it.d ? '文件夹' : size(it.s)) + (it.t ? ' · ' + when(it.t) : '');
      meta.appendChild(name); meta.appendChild(sub);
      row.appendChild(ic); row.appendChild(meta);
      row.onclick = function () { openItem(it, ip); };
      l.appendChild(row);
    });
  }
  function list(p) {
    cur = p;
    fetch('net?path=' + enc(p)).then(function (r) { return r.json(); }).then(function (j) {
      if (!j || !j.ok) { box(['目录打不开：' + ((j && j.error) || '未知错误')]); return; }
      crumb(p);
      $('up').style.display = p ? 'inline-block' : 'none';
      fill(p, j.items || []);
    }).catch(function () { box(['目录打不开：未知错误']); });
  }
  $('up').onclick = function () { var i = cur.lastIndexOf('/'); list(i < 0 ? '' : cur.substring(0, i)); };
  $('vdl').onclick = function () { location.href = 'dl?path=' + enc(item); };
  $('vclose').onclick = function () {
    var v = $('vbody'), media = v.querySelector('video,audio');
    if (media) media.pause();
    v.textContent = '';
    $('viewer').style.display = 'none';
  };
  $('stop').onclick = function () {
    if (!confirm('停止这台 NAS 服务？停止后成员就访问不到了。')) return;
    fetch('ctl/stop').then(function (r) { return r.text(); }).then(function (t) {
      $('crumb').textContent = '';
      box([t]);
    }).catch(function () { box(['停止失败，请重试。']); });
  };
  list('');
})();
</script>
</body>
</html>
)NASPAGE";

}  // namespace qm
