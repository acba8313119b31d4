// Test side of the stand-in service. Reports "loaded" once, and runs the snippets the test
// queues: the top frame long-polls "/__next", runs each snippet as an async function body and
// posts its result to "/__result". Pages report anything else with __zelvaneTest.report(obj).
(() => {
  if (window.__zelvaneTest) return;
  const page = Math.random().toString(36).slice(2, 10);
  const post = (path, obj) =>
    fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(obj),
      keepalive: true,
    });
  const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  const encode = (v) => {
    try {
      return v === undefined ? null : JSON.parse(JSON.stringify(v));
    } catch (e) {
      return String(v);
    }
  };
  window.__zelvaneTest = { page, report: (obj) => post("/__report", obj) };

  async function run(job) {
    let result;
    try {
      const value = await new AsyncFunction(job.code)();
      result = { id: job.id, ok: true, value: encode(value) };
    } catch (e) {
      result = { id: job.id, ok: false, error: e && e.stack ? `${e}\n${e.stack}` : String(e) };
    }
    try {
      await post("/__result", result);
    } catch (e) {}
  }

  async function poll() {
    for (;;) {
      try {
        const r = await fetch(`/__next?page=${page}`, { cache: "no-store" });
        if (r.status === 200) run(await r.json());
      } catch (e) {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
  }

  if (window.top === window) poll();
  window.__zelvaneTest.report({
    type: "loaded",
    page,
    href: location.href,
    top: window.top === window,
    userAgent: navigator.userAgent,
  });
})();
