// The page of the WebSocket example (ws_echo.cc, ws_echo_cpp.cc): an echo
// box and the ticks, with window.echoMessage for the tests.
#pragma once

// The script opens two sockets to the host that served the page, using wss when the page came over
// https. Echo replies carry no id, so echoMessage queues its resolver before sending and each
// arriving message settles the oldest one: with "a" then "b" sent, the first reply resolves "a".
// This holds only while the server answers every message once and in order. Binary replies are
// logged by byteLength, which needs binaryType to be 'arraybuffer'. Keep kPage an array, since
// ws_echo_cpp.cc takes its length as sizeof kPage - 1, and keep a parenthesis followed by a double
// quote out of the text, as that pair ends the raw string.
inline const char kPage[] = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>tornel WebSocket</title>
<style>body{font:15px sans-serif;margin:2em}#log{white-space:pre-wrap;border:1px solid #ccc;padding:.5em;height:12em;overflow:auto}</style>
</head><body>
<h1>WebSocket</h1>
<p>Ticks: <span id="ticks">-</span> <button id="stop">stop ticks</button></p>
<p><input id="text" value="Hello"> <button id="send">echo</button></p>
<div id="log"></div>
<script>
const base = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host;
const log = (line) => { const l = document.getElementById('log'); l.textContent += line + '\n'; l.scrollTop = l.scrollHeight; };
const echo = new WebSocket(base + '/echo');
echo.binaryType = 'arraybuffer';
const waiting = [];
echo.onopen = () => log('echo: open');
echo.onclose = (e) => log('echo: closed ' + e.code);
echo.onmessage = (e) => {
  log(typeof e.data === 'string' ? 'echo: ' + e.data : 'echo: ' + e.data.byteLength + ' bytes');
  const w = waiting.shift();
  if (w) w(e.data);
};
const opened = new Promise((r) => echo.addEventListener('open', r));
// Sends a message and gives what comes back: for the page and for tests.
window.echoMessage = async (data) => { await opened; return new Promise((r) => { waiting.push(r); echo.send(data); }); };
const ticks = new WebSocket(base + '/ticks');
ticks.onmessage = (e) => { document.getElementById('ticks').textContent = e.data; };
ticks.onclose = (e) => log('ticks: closed ' + e.code);
document.getElementById('send').onclick = () => window.echoMessage(document.getElementById('text').value);
document.getElementById('stop').onclick = () => ticks.send('stop');
</script>
</body></html>
)";
