// The run page in Debian's Chromium, headless, as a user meets it: no console
// errors and no network, the heatmap's cells are the run's waits, clicking the
// planted straggler's synchronization names it with the saving the findings
// give, the fragment brings a selection and a zoom back after a reload, a drag
// zooms the heatmap and the critical path, a tile found by number is scrolled
// into view, and a hostile operation label shows as text and runs nothing; on
// a pod's pages, a kernel's name that overrides the direction leaves the pod
// page's sentences in order, and a board's page links back to the pod page.
//
//   node run_page.test.mjs VORN_PROFILE            runs the checks
//   node run_page.test.mjs --measure PAGE [RUNS]   prints how long PAGE takes
//                                                  to draw
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

import { assertNothingRan, hostileName, main, open, withBrowser, withScratch } from "./browser.mjs";

const DRAWN = "data-drawn-ms";
const PLANTED_TILE = 30;

/// Where the heatmap's cell of (row, column) is on the screen; column counts
/// the run's synchronizations, whatever the view.
async function cellPoint(page, row, column) {
  const heat = await page.$("#heatmap");
  await heat.scrollIntoViewIfNeeded();
  const box = await heat.boundingBox();
  const number = async (name) => Number(await heat.getAttribute(name));
  const from = await number("data-from");
  return {
    x: box.x + (await number("data-left")) + (column - from + 0.5) * (await number("data-col-width")),
    y: box.y + (await number("data-top")) + (row + 0.5) * (await number("data-row-height")),
  };
}

/// Hovers the heatmap's cell of (row, column) and returns the tip's text.
async function hoverCell(page, row, column) {
  const { x, y } = await cellPoint(page, row, column);
  await page.mouse.move(x, y);
  return page.textContent("#tip");
}

/// Drags across the heatmap's row from one column to another.
async function dragCells(page, row, from, to) {
  const start = await cellPoint(page, row, from);
  const end = await cellPoint(page, row, to);
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  await page.mouse.move((start.x + end.x) / 2, start.y, { steps: 4 });
  await page.mouse.move(end.x, end.y, { steps: 4 });
  await page.mouse.up();
}

const hash = (page) => page.evaluate(() => location.hash);

async function clickCell(page, row, column) {
  await hoverCell(page, row, column);
  await page.mouse.down();
  await page.mouse.up();
}

async function check(tool) {
  await withScratch("vorn-run-page-", async (scratch) => {
    const run = (...args) => execFileSync(tool, ["--quiet", ...args], { encoding: "utf8" });
    const programPath = join(scratch, "program.json");
    run("generate", "--tiles", "48", "--layers", "2", "-o", programPath);
    // An operation label made to break out of the page, if the page let it.
    const hostile = hostileName("layer 0 GeLU");
    // A kernel whose name overrides the direction of what follows it.
    const reversing = "gemm\u202edeyalper";
    const text = readFileSync(programPath, "utf8");
    writeFileSync(programPath, text.replaceAll('"layer 0 GeLU"', JSON.stringify(hostile))
      .replaceAll('"gemm_f32_accumulate"', JSON.stringify(reversing)));
    const runPath = join(scratch, "run.vrun");
    run("simulate", programPath, "--slow", `${PLANTED_TILE}:5:30000`, "--jitter", "20", "--seed", "2",
        "-o", runPath);
    const pagePath = join(scratch, "report.html");
    run("report", programPath, runPath, "-o", pagePath);
    const summary = JSON.parse(run("summary", programPath, runPath, "--json"));
    const decoded = JSON.parse(run("decode", programPath, runPath, "--json"));

    await withBrowser(async (browser) => {
      const { page, problems } = await open(browser, pagePath, DRAWN);
      await assertNothingRan(page);
      const first = await page.textContent("#findings li");
      assert.match(first, new RegExp(`^tile ${PLANTED_TILE} is slow in phase 5`));

      // The cells are the run's waits: a synchronization step's cycles. Rows
      // are tiles in logical order (the run lists them so), columns the
      // synchronizations in run order.
      const syncs = summary.synchronizations;
      for (const [row, column] of [[0, 0], [PLANTED_TILE, 7], [17, 3], [47, syncs.length - 1]]) {
        const tile = decoded.tiles.find((t) => t.logical_tile === row);
        const { phase, epoch } = syncs[column];
        const step = tile.samples.find((s) => s.kind === "Synchronization" && s.phase === phase &&
                                              s.epoch === epoch);
        const tip = await hoverCell(page, row, column);
        assert.match(tip, new RegExp(`^tile ${row} \\(physical ${tile.physical_tile}\\)`));
        assert.match(tip, new RegExp(`phase ${phase} epoch ${epoch}`));
        assert.match(tip, new RegExp(`wait ${step.cycles.toLocaleString("en-US")} cycles`), tip);
      }

      // The planted straggler's synchronization names it, with the finding's saving.
      const finding = summary.findings[0];
      const column = syncs.findIndex((s) => s.phase === finding.figures.held_back_phase &&
                                            s.epoch === finding.figures.held_back_epoch);
      assert.ok(column >= 0);
      await clickCell(page, 0, column);
      assert.match(await page.textContent("#detail-last"), new RegExp(`^Last tile: ${PLANTED_TILE} `));
      assert.match(await page.textContent("#detail-saving"),
                   new RegExp(`saves ${finding.saving_cycles.toLocaleString("en-US")} cycles`));

      // The selection is in the fragment, and comes back after a reload.
      await clickCell(page, 11, 2);
      assert.equal(await page.evaluate(() => location.hash), "#tile=11&sync=2");
      await page.reload();
      await page.waitForSelector(`body[${DRAWN}]`);
      assert.match(await page.textContent("#detail"), /^Phase \d+ epoch \d+/);
      assert.match(await page.textContent("#detail"), /Tile 11: arrived at/);
      await page.keyboard.press("ArrowRight");
      assert.equal(await page.evaluate(() => location.hash), "#tile=11&sync=3");

      // Zoom: a drag across the heatmap shows those synchronizations, wider,
      // on the heatmap and on the critical path, and keeps them in the
      // fragment; its end selects nothing.
      const wholeWidth = Number(await page.getAttribute("#heatmap", "data-col-width"));
      const [from, to] = [2, Math.min(syncs.length - 1, 9)];
      await dragCells(page, 5, from, to);
      assert.equal(await hash(page), `#tile=11&sync=3&syncs=${from}-${to}`);
      assert.equal(await page.getAttribute("#heatmap", "data-from"), String(from));
      const zoomedWidth = Number(await page.getAttribute("#heatmap", "data-col-width"));
      const widening = syncs.length / (to - from + 1);
      assert.ok(Math.abs(zoomedWidth / wholeWidth - widening) < 0.01, `${zoomedWidth} ${wholeWidth}`);
      assert.equal(Number(await page.getAttribute("#path", "data-low")), syncs[from - 1].release);
      assert.match(await page.textContent("#zoom-facts"),
                   new RegExp(`^Synchronizations ${from} to ${to} of ${syncs.length} \\(phase ` +
                              `${syncs[from].phase} epoch ${syncs[from].epoch} to`));
      for (const column of [from, to]) {
        const { phase, epoch } = syncs[column];
        assert.match(await hoverCell(page, PLANTED_TILE, column), new RegExp(`phase ${phase} epoch ${epoch}`));
      }
      await page.reload();
      await page.waitForSelector(`body[${DRAWN}]`);
      assert.equal(await page.getAttribute("#heatmap", "data-from"), String(from));
      // Arrows move the view with the selection; the keys zoom.
      await page.mouse.move(0, 0);
      for (let step = 3; step < to; step += 1) await page.keyboard.press("ArrowRight");
      await page.keyboard.press("ArrowRight");
      assert.equal(await hash(page), `#tile=11&sync=${to + 1}&syncs=${from + 1}-${to + 1}`);
      await page.keyboard.press("0");
      assert.equal(await hash(page), `#tile=11&sync=${to + 1}`);
      assert.equal(await page.isDisabled("#zoom-all"), true);
      await page.keyboard.press("+");
      const zoomed = new URLSearchParams((await hash(page)).slice(1)).get("syncs").split("-").map(Number);
      assert.equal(zoomed[1] - zoomed[0] + 1, Math.ceil(syncs.length / 2));
      assert.ok(zoomed[0] <= to + 1 && to + 1 <= zoomed[1], zoomed.join("-"));
      await page.click("#zoom-all");
      assert.equal(await hash(page), `#tile=11&sync=${to + 1}`);

      await page.keyboard.press("/");
      assert.equal(await page.evaluate(() => document.activeElement.id), "search");

      // The reversing kernel name stands in its finding as an isolate, and
      // the finding's parts are isolated from each other.
      const firstFinding = await page.$eval("#findings li", (item) => ({
        what: item.querySelector(".what").textContent,
        isolation: [".what", ".saving", ".evidence"].map(
          (part) => getComputedStyle(item.querySelector(part)).unicodeBidi),
      }));
      assert.ok(firstFinding.what.includes("\u2068" + reversing + "\u2069"), firstFinding.what);
      assert.deepEqual(firstFinding.isolation, ["isolate", "isolate", "isolate"]);

      // The hostile label is an operation, shown as it is.
      await page.click("#show-operations");
      const names = await page.$$eval("#kernel-rows td.name", (cells) => cells.map((c) => c.textContent));
      assert.ok(names.includes(hostile), "the hostile label is shown as text");
      await assertNothingRan(page);
      assert.deepEqual(problems, []);

      // On a board of more rows than the heatmap shows at once, a tile found
      // by its number is scrolled into view, the heatmap with it.
      const manyProgram = join(scratch, "many.json");
      const manyRun = join(scratch, "many.vrun");
      const manyPage = join(scratch, "many.html");
      run("generate", "--tiles", "1000", "--layers", "1", "-o", manyProgram);
      run("simulate", manyProgram, "-o", manyRun);
      run("report", manyProgram, manyRun, "-o", manyPage);
      const many = await open(browser, manyPage, DRAWN);
      await many.page.fill("#search", "900");
      const shown = await many.page.evaluate(() => {
        const scroller = document.getElementById("heat-scroll");
        const heat = document.getElementById("heatmap");
        const row = 900 * Number(heat.dataset.rowHeight) + Number(heat.dataset.top);
        const box = scroller.getBoundingClientRect();
        return { top: scroller.scrollTop, height: scroller.clientHeight, row,
                 onScreen: box.top < window.innerHeight && box.bottom > 0 };
      });
      assert.ok(shown.row >= shown.top && shown.row < shown.top + shown.height, JSON.stringify(shown));
      assert.ok(shown.onScreen, JSON.stringify(shown));
      assert.equal(await hash(many.page), "#tile=900");
      assert.deepEqual(many.problems, []);

      // A pod whose kernel's name reverses what follows it: on the pod page
      // the finding's sentence keeps its order, the override shown as text; a board's page says which
      // pod and board it shows and leads back to the pod page.
      const podFolder = join(scratch, "pod");
      run("generate", "--boards", "2", "--pod", "replicas", "--tiles", "16", "--layers", "3",
          "-o", podFolder);
      const podProgram = join(podFolder, "program.json");
      writeFileSync(podProgram, readFileSync(podProgram, "utf8")
        .replaceAll('"gemm_f32_accumulate"', JSON.stringify(reversing)));
      run("simulate", join(podFolder, "pod.json"), "--granularity", "step", "--slow", "1/7:5:40000");
      const podPage = join(scratch, "pod.html");
      run("report", join(podFolder, "pod.json"), "-o", podPage);
      const pod = await browser.newPage({ viewport: { width: 1500, height: 1000 } });
      const podProblems = [];
      pod.on("pageerror", (error) => podProblems.push("page error: " + error.message));
      await pod.goto(pathToFileURL(podPage).href);
      const sentence = await pod.$eval("ol li", (item) => {
        const walker = document.createTreeWalker(item, NodeFilter.SHOW_TEXT);
        let node = walker.nextNode();
        while (node !== null && !node.data.includes("saves the pod")) node = walker.nextNode();
        const left = (offset) => {
          const range = document.createRange();
          range.setStart(node, offset);
          range.setEnd(node, offset + 1);
          return range.getBoundingClientRect().left;
        };
        return { title: item.querySelector("b").textContent,
                 saves: left(node.data.indexOf("saves")), pod: left(node.data.indexOf("pod")) };
      });
      // The override itself shows as its escape, as on a terminal.
      assert.ok(sentence.title.includes(reversing.replace("\u202e", "\\u202e")), sentence.title);
      assert.ok(!sentence.title.includes("\u202e"), sentence.title);
      assert.ok(sentence.saves < sentence.pod, "the sentence after the name reads left to right: " +
                JSON.stringify(sentence));
      await pod.click("a[href='./pod-board-1.html']");
      await pod.waitForSelector(`body[${DRAWN}]`);
      assert.equal(await pod.textContent("#pod"), "board 1 of the pod pod.json \u00b7 back to the pod's page");
      // Its pod synchronizations are its wait for the other board.
      const podSync = await pod.evaluate(() => JSON.parse(document.getElementById("run-data").textContent)
        .syncs.findIndex((sync) => sync[7] >= 0));
      assert.ok(podSync >= 0);
      await clickCell(pod, 0, podSync);
      assert.match(await pod.textContent("#detail-pod"),
                   /^Pod synchronization \d+: its release waited for board 0, the pod's time/);
      assert.ok(!(await pod.textContent("#findings")).includes("synchronizations dominate"));
      // Its wait's finding selects the first pod synchronization it waited at.
      await pod.click("#findings li >> text=/^waiting for board 0 at/");
      assert.match(await hash(pod), new RegExp(`sync=${podSync}$`));
      assert.match(await pod.textContent("#detail-pod"), /^Pod synchronization \d+: /);
      await pod.click("#pod-link");
      await pod.waitForURL(/\/pod\.html$/);
      assert.match(await pod.textContent("h1"), /^pod\.json$/);
      assert.deepEqual(podProblems, []);
    });
  });
  console.log("run page: all checks passed");
}

await main(check, DRAWN);
