// Background script of the browser tests' extension (a service worker in
// Chromium, a background page in Firefox). It reads cases.json, which the
// test writes beside it, drives the launcher's native-messaging host through
// the browser exactly as the portal's extension would, and hands every
// result to the report host. The cases run one after another, so the
// launcher processes the browser starts come in the same order.
'use strict';

const api = typeof browser !== 'undefined' ? browser : chrome;
const kHello = 'WEBPAGE_HELLO_WEXL';
// Longer than any case takes; a case that hangs is reported as such.
const kCaseTimeoutMs = 90000;

async function report(cfg, result) {
  try {
    await api.runtime.sendNativeMessage(cfg.report, {message: JSON.stringify(result)});
  } catch (e) {
    console.log('WEXLTEST report failed: ' + e);
  }
}

// Opens a port to the host, posts `outgoing` in order, and settles when the
// host has gone away (or after `closeAfterReplies` answers, when the
// extension closes the port itself). Answers what the port saw.
function session(cfg, outgoing, closeAfterReplies) {
  return new Promise((resolve) => {
    const replies = [];
    let done = false;
    const port = api.runtime.connectNative(cfg.host);
    const finish = (how, error) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      resolve({replies, end: how, error: error || ''});
    };
    const timer = setTimeout(() => {
      port.disconnect();
      finish('timeout');
    }, kCaseTimeoutMs);
    port.onMessage.addListener((msg) => {
      replies.push(msg && typeof msg.message === 'string' ? msg.message : JSON.stringify(msg));
      if (closeAfterReplies && replies.length >= closeAfterReplies) {
        port.disconnect();
        finish('closed by extension');
      }
    });
    port.onDisconnect.addListener((p) => {
      const err = (p && p.error) || (api.runtime.lastError) || null;
      finish('host exited', err ? err.message : '');
    });
    for (const m of outgoing) port.postMessage(m);
  });
}

const cases = {
  // One message, one answer: the way a page's first contact goes.
  async hello(cfg) {
    try {
      const answer = await api.runtime.sendNativeMessage(cfg.host, {message: kHello});
      return {answer: answer && answer.message};
    } catch (e) {
      return {error: String(e)};
    }
  },
  // Messages the launcher cannot use, then the hello, all on one port: the
  // launcher reads past them and answers the hello.
  async malformed(cfg) {
    return session(cfg, [5, {other: 'value'}, {message: 42}, [kHello], {message: kHello}], 0);
  },
  // A Start of the test Java application: the launcher sends nothing and
  // exits when the applet is done.
  async start(cfg) {
    return session(cfg, [{message: cfg.start}], 0);
  },
  async stop(cfg) {
    return session(cfg, [{message: cfg.stop}], 0);
  },
  // A command from a gateway that carries a newer launcher: the notices
  // arrive on the port, and once the upgrade has finished a new launcher
  // process resumes the saved command, as the portal's extension does it.
  async upgrade(cfg) {
    const first = await session(cfg, [{message: cfg.upgrade}], 0);
    if (!first.replies.includes('WEXL_UPGRADE_FINISHED')) return first;
    first.resumed = await session(cfg, [{message: 'WEXLConnectAfterUpgrade'}], 0);
    return first;
  },
};

async function main() {
  const cfg = await (await fetch(api.runtime.getURL('cases.json'))).json();
  for (const name of cfg.cases) {
    let result;
    try {
      result = await cases[name](cfg);
    } catch (e) {
      result = {error: 'case threw: ' + e};
    }
    result.case = name;
    await report(cfg, result);
  }
  await report(cfg, {case: 'done'});
}

main();
