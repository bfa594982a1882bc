"""The stand-in captcha page, served at /turnstile-mobile on the web site.

It speaks the page's side of the message protocol: it posts
{"source": "tesmora-turnstile", "type": "token" | "error" | "expired"} to
its parent (at return_origin only), and answers a {"source":
"tesmora-turnstile-host", "type": "reset"} from that origin with a fresh
token. captcha.json in the state directory chooses its behaviour:
  {"mode": "auto"}            a token at once (the default)
  {"mode": "slow", "delay_ms": 2000}   a token after a while
  {"mode": "interactive"}     a token after a click on "Verify you are human"
  {"mode": "error"} / {"mode": "expired"}   that message instead of a token
"""
import html
import json
import os

PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Security check</title>
<style>
body{margin:0;font:14px system-ui,sans-serif;background:#06101c;color:#dfe9f5;display:grid;place-items:center;height:150px}
button{font:inherit;padding:10px 16px;border-radius:8px;border:1px solid #2877ee;background:#0b1726;color:#dfe9f5;cursor:pointer}
</style></head>
<body><div id="widget">Checking…</div>
<script>
const config = __CONFIG__;
const widget = document.getElementById('widget');
function post(type, token) {
  const msg = { source: 'tesmora-turnstile', type };
  if (token) msg.token = token;
  window.parent.postMessage(msg, config.returnOrigin);
}
async function issue() {
  const res = await fetch('/turnstile-mobile/token', { method: 'POST' });
  const body = await res.json();
  widget.textContent = 'Success';
  post('token', body.token);
}
function run() {
  if (config.mode === 'error' || config.mode === 'expired') { post(config.mode); return; }
  if (config.mode === 'interactive') {
    widget.textContent = '';
    const b = document.createElement('button');
    b.id = 'verify-human';
    b.textContent = 'Verify you are human';
    b.addEventListener('click', () => { b.disabled = true; issue(); });
    widget.appendChild(b);
    return;
  }
  setTimeout(issue, config.mode === 'slow' ? config.delayMs : 0);
}
window.addEventListener('message', (e) => {
  if (e.origin !== config.returnOrigin) return;
  if (e.data && e.data.source === 'tesmora-turnstile-host' && e.data.type === 'reset') {
    widget.textContent = 'Checking…';
    // the next run reads the mode the service has now
    fetch('/turnstile-mobile/mode').then((r) => r.json()).then((m) => { config.mode = m.mode; config.delayMs = m.delayMs; run(); });
  }
});
run();
</script></body></html>
"""


def captcha_mode(state_dir):
    try:
        with open(os.path.join(state_dir, "captcha.json")) as f:
            data = json.load(f)
    except (FileNotFoundError, ValueError):
        data = {}
    mode = data.get("mode", "auto")
    if mode not in ("auto", "slow", "interactive", "error", "expired"):
        mode = "auto"
    delay = data.get("delay_ms", 2000)
    return {"mode": mode, "delayMs": delay if isinstance(delay, int) and delay >= 0 else 2000}


def captcha_page(state_dir, return_origin):
    config = dict(captcha_mode(state_dir), returnOrigin=return_origin)
    # "</" cannot end the script early once escaped
    text = json.dumps(config).replace("</", "<\\/")
    return PAGE.replace("__CONFIG__", text)


def link_page(title, message):
    return ("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>%s</title></head>"
            "<body><h1>%s</h1><p>%s</p></body></html>") % (html.escape(title), html.escape(title), html.escape(message))
