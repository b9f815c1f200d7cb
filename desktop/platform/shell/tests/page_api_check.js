// Runs the page scripts in stand-in pages: the top frame's page world and
// the relay's isolated world share one document, as in a web view.
"use strict";
const fs = require("fs");
const path = require("path");
const vm = require("vm");
const assert = require("assert");

const dir = process.argv[2];
// Values made inside a page belong to its realm; compare their JSON form.
const plain = (value) => JSON.parse(JSON.stringify(value));
const read = (name) => fs.readFileSync(path.join(dir, name), "utf8");
const apis = [0, 1, 2, 3, 4, 5, 6].map((i) => read("api" + i + ".js"));

class CustomEvent extends Event {
  constructor(type, init) {
    super(type, init);
    this.detail = init && init.detail !== undefined ? init.detail : null;
  }
}
class Element extends EventTarget {
  constructor(attributes) {
    super();
    this.attributes = attributes || {};
  }
  hasAttribute(name) {
    return Object.prototype.hasOwnProperty.call(this.attributes, name);
  }
}

function world(document, top) {
  const g = { document, CustomEvent, Element, Event, setTimeout, console };
  g.window = g;
  g.top = top || g;
  return vm.createContext(g);
}

function page({ frame = false } = {}) {
  const document = new EventTarget();
  const posted = [];
  const main = world(document);
  if (frame) main.top = {};
  const relay = world(document, frame ? {} : undefined);
  relay.webkit = { messageHandlers: { korvane: { postMessage: (text) => posted.push(JSON.parse(text)) } } };
  vm.runInContext(read("relay.js"), relay);
  for (const s of apis) vm.runInContext(s, main);
  return { document, main, posted, run: (file) => vm.runInContext(read(file), main) };
}

async function main() {
  // Calls go through the relay with an id; answers settle them.
  {
    const p = page();
    const k = p.main.__KORVANE__;
    for (const name of ["core", "event", "autostart", "deepLink", "notification", "opener", "updater", "windowState"])
      assert.ok(k[name], name + " missing");
    const first = k.core.invoke("drive_status", { a: 1 });
    const second = k.opener.openUrl("mailto:ada@example.test");
    assert.deepStrictEqual(p.posted, [
      { id: 1, cmd: "drive_status", args: { a: 1 } },
      { id: 2, cmd: "plugin:opener|open_url", args: { url: "mailto:ada@example.test" } },
    ]);
    p.run("reply_ok.js");
    p.run("reply_error.js");
    assert.deepStrictEqual(plain(await first), { x: "\u00e9" });
    await assert.rejects(second, (e) => e === "nope");
    // The page can't replace the shell's object.
    vm.runInContext("window.__KORVANE__ = null; delete window.__KORVANE__;", p.main);
    assert.ok(p.main.__KORVANE__.core);
  }

  // Listening registers with the shell; events reach the handler until it
  // unlistens.
  {
    const p = page();
    const k = p.main.__KORVANE__;
    const heard = [];
    const listening = k.event.listen("ping", (e) => heard.push(e));
    assert.deepStrictEqual(p.posted[0], { id: 1, cmd: "plugin:event|listen", args: { event: "ping" } });
    p.main.__KORVANE_IPC__.answer(1, true, null);
    const unlisten = await listening;
    p.run("event.js");
    assert.deepStrictEqual(plain(heard), [{ event: "ping", payload: [1, "two"] }]);
    unlisten();
    p.run("event.js");
    assert.strictEqual(heard.length, 1);
    assert.deepStrictEqual(p.posted[1], { id: 2, cmd: "plugin:event|unlisten", args: { event: "ping" } });
  }

  // Pressing on the drag region asks the shell to move the window; elsewhere not.
  {
    const p = page();
    const press = (attributes) => {
      const e = new Event("mousedown", { cancelable: true });
      e.button = 0;
      Object.defineProperty(e, "target", { value: new Element(attributes) });
      p.document.dispatchEvent(e);
      return e.defaultPrevented;
    };
    assert.strictEqual(press({ "data-korvane-drag-region": "" }), true);
    assert.strictEqual(press({ class: "toolbar" }), false);
    assert.deepStrictEqual(p.posted, [{ id: 1, cmd: "plugin:window|start_dragging", args: {} }]);
  }

  // A frame has the API but its calls are refused, and it has no relay.
  {
    const p = page({ frame: true });
    await assert.rejects(p.main.__KORVANE__.core.invoke("drive_status"),
                         (e) => e === "page commands are taken only from the top frame");
    p.document.dispatchEvent(new CustomEvent("korvane:call", { detail: '{"id":9,"cmd":"drive_status"}' }));
    assert.deepStrictEqual(p.posted, []);
  }

  // The plugins' APIs do nothing without the shell's object.
  {
    const g = world(new EventTarget());
    for (const s of apis.slice(1)) vm.runInContext(s, g);
    assert.strictEqual(g.__KORVANE__, undefined);
  }
  console.log("page API checks passed");
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
