// Debian's Chromium, headless, driven by the pinned playwright-core, as the
// page tests use it: a page that refuses and records every request that is
// not for a file, and records console errors and uncaught exceptions; and how
// long a page takes to draw, as the page itself reports it.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const CHROMIUM = process.env.VORN_CHROMIUM ?? "/usr/bin/chromium";

export async function launch() {
  let playwright;
  try {
    playwright = await import("playwright-core");
  } catch {
    throw new Error("playwright-core is not installed here; ./test installs it (npm ci in " +
                    "vorn-profile/tests/browser)");
  }
  if (!existsSync(CHROMIUM)) {
    throw new Error(`no Chromium at ${CHROMIUM}; ./test installs Debian's chromium`);
  }
  return playwright.chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

/// Runs `check` with a new scratch folder named from `prefix`, and removes
/// the folder whatever happens.
export async function withScratch(prefix, check) {
  const scratch = mkdtempSync(join(tmpdir(), prefix));
  // The tool keeps its indexes in the scratch folder, not the user's cache.
  process.env.XDG_CACHE_HOME = join(scratch, "cache");
  try {
    await check(scratch);
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}

/// Runs `check` with Chromium, and closes it whatever happens.
export async function withBrowser(check) {
  const browser = await launch();
  try {
    await check(browser);
  } finally {
    await browser.close();
  }
}

/// A name made to break out of a page, if the page let it, around `text`: the
/// end of a script, an image whose error handler sets window.pwned, markup, a
/// control character, a quote and a backslash.
export const hostileName = (text) =>
  `</script><img src=x onerror="window.pwned=1"><b>${text}</b> \u0001"\\`;

/// Holds that no name on `page` became an element or ran.
export async function assertNothingRan(page) {
  assert.equal(await page.locator("img").count(), 0, "no image element came from a name");
  assert.equal(await page.evaluate(() => window.pwned), undefined, "no name ran");
}

/// Opens `path` (with `fragment`) in a new page and waits until the page has
/// set `drawn`, the body attribute it sets once drawn.
export async function open(browser, path, drawn, fragment = "") {
  const page = await browser.newPage({ viewport: { width: 1500, height: 1000 } });
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push("console: " + message.text());
  });
  page.on("pageerror", (error) => problems.push("page error: " + error.message));
  await page.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith("file:")) return route.continue();
    problems.push("network request: " + url);
    return route.abort();
  });
  await page.goto(pathToFileURL(resolve(path)).href + fragment);
  await page.waitForSelector(`body[${drawn}]`, { timeout: 120000 });
  return { page, problems };
}

/// Prints the size of the page at `path` and the median of `runs` draws.
export async function measure(path, runs, drawn) {
  const browser = await launch();
  const times = [];
  for (let run = 0; run < runs; run += 1) {
    const { page, problems } = await open(browser, path, drawn);
    assert.deepEqual(problems, []);
    times.push(Number(await page.getAttribute("body", drawn)));
    await page.close();
  }
  await browser.close();
  times.sort((a, b) => a - b);
  const size = readFileSync(path).length;
  console.log(`${path}: ${(size / 1048576).toFixed(1)} MiB; drawn after ` +
              `${times.join(", ")} ms (median ${times[Math.floor(times.length / 2)]} ms) ` +
              "from the start of navigation");
}

/// A page test's command line: `--measure PAGE [RUNS]` measures PAGE, anything
/// else is the vorn-profile that `check` runs; a failure exits 1 with its stack.
export async function main(check, drawn) {
  try {
    if (process.argv[2] === "--measure") {
      await measure(process.argv[3], Number(process.argv[4] ?? 5), drawn);
    } else {
      await check(process.argv[2]);
    }
  } catch (error) {
    console.error(error.stack ?? String(error));
    process.exit(1);
  }
}
