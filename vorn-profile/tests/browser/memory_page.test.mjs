// The memory map page in Debian's Chromium, headless, as a user meets it:
// no console errors and no network, the board drawn, a click shows exactly
// the tile's regions, the search finds a known binding, and a hostile name
// shows as text and runs nothing.
//
//   node memory_page.test.mjs VORN_PROFILE            runs the checks
//   node memory_page.test.mjs --measure PAGE [RUNS]   prints how long PAGE
//                                                     takes to draw its board
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { assertNothingRan, hostileName, main, open, withBrowser, withScratch } from "./browser.mjs";

const DRAWN = "data-board-drawn-ms";

/// Distinct colours of a PNG, counted by the page itself.
async function distinctColours(page, png) {
  return page.evaluate(async (base64) => {
    const image = new Image();
    image.src = "data:image/png;base64," + base64;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext("2d");
    context.drawImage(image, 0, 0);
    const pixels = context.getImageData(0, 0, image.width, image.height).data;
    const colours = new Set();
    for (let at = 0; at < pixels.length; at += 4) {
      colours.add((pixels[at] << 16) | (pixels[at + 1] << 8) | pixels[at + 2]);
    }
    return colours.size;
  }, png.toString("base64"));
}

async function clickTile(page, index) {
  const board = await page.$("#board");
  const box = await board.boundingBox();
  const columns = Number(await board.getAttribute("data-columns"));
  const cell = Number(await board.getAttribute("data-cell"));
  const left = Number(await board.getAttribute("data-left"));
  const x = box.x + left + (index % columns) * cell + cell / 2;
  const y = box.y + Math.floor(index / columns) * cell + cell / 2;
  await page.mouse.move(x, y);
  const tip = await page.textContent("#tip");
  await page.mouse.click(x, y);
  return tip;
}

/// The checks on the page of a generated program of `tiles` tiles and
/// `layers` layers, whose regions the page holds inline or, for a large
/// profile, `apart` (each tile's in an element of its own).
async function checkPage(tool, tiles, layers, apart) {
  await withScratch("vorn-memory-page-", async (scratch) => {
    const run = (...args) => execFileSync(tool, ["--quiet", ...args], { encoding: "utf8", maxBuffer: 1 << 30 });
    const programPath = join(scratch, "program.json");
    run("generate", "--tiles", tiles, "--layers", layers, "-o", programPath);
    // A binding named to break out of the page, if the page let it.
    const hostile = hostileName("weights");
    const text = readFileSync(programPath, "utf8");
    assert.equal(text.split('"name":"weights"').length, 2, "one binding named weights");
    writeFileSync(programPath, text.replace('"name":"weights"', `"name":${JSON.stringify(hostile)}`));
    const pagePath = join(scratch, "memory.html");
    run("memory", programPath, "--html", pagePath);
    const memory = JSON.parse(run("memory", programPath, "--json"));
    assert.equal(readFileSync(pagePath, "utf8").includes('id="memory-regions-0"'), apart,
                 apart ? "a large profile's regions are apart" : "a small profile's regions are inline");

    await withBrowser(async (browser) => {
      const { page, problems } = await open(browser, pagePath, DRAWN);
      await assertNothingRan(page);

      // The board is drawn: its screenshot has the ramp's colours, not one.
      const shot = await page.locator("#board").screenshot();
      assert.ok((await distinctColours(page, shot)) > 3, "the board view is drawn");

      // The fullest tiles' list starts with the fullest tile the header names.
      const fullest = (await page.textContent("#facts")).match(/fullest tile (\d+)/)[1];
      assert.equal(await page.textContent("#fullest tr td"), fullest);

      // Clicking a tile lists exactly its regions, in the profile's order.
      const tileIndex = 7;
      const tile = memory.tiles[tileIndex];
      const tip = await clickTile(page, tileIndex);
      assert.match(tip, new RegExp(`^tile ${tile.logical_tile} \\(physical ${tile.physical_tile}\\)`));
      await page.waitForSelector("#tile-view:not([hidden])");
      const names = await page.$$eval("#regions td.name", (cells) => cells.map((c) => c.textContent));
      assert.deepEqual(names, tile.regions.map((region) => region.name));
      assert.match(await page.textContent("#tile-title"), new RegExp(`^Tile ${tile.logical_tile} `));

      // The search finds the tiles that hold a tensor, and marks its regions.
      const wanted = "GEMM accumulator";
      const holding = memory.tiles.filter((t) => t.regions.some((r) => r.name.includes(wanted)));
      const regions = holding.reduce(
        (count, t) => count + t.regions.filter((r) => r.name.includes(wanted)).length, 0);
      assert.ok(holding.length > 0);
      await page.fill("#search", wanted.toLowerCase());
      await page.waitForFunction(() => document.getElementById("search-status").textContent !== "");
      assert.equal(await page.textContent("#search-status"),
                   `${regions} regions on ${holding.length} tiles hold it`);
      const marked = await page.$$eval("#regions tr.match td.name", (cells) => cells.map((c) => c.textContent));
      assert.deepEqual(marked, tile.regions.filter((r) => r.name.includes(wanted)).map((r) => r.name));

      // The hostile binding's tile shows the name as text.
      const hostileIndex = memory.tiles.findIndex((t) => t.regions.some((r) => r.name === hostile));
      assert.ok(hostileIndex >= 0);
      await page.fill("#search", "");
      await clickTile(page, hostileIndex);
      await page.waitForFunction((logical) =>
        document.getElementById("tile-title").textContent.startsWith(`Tile ${logical} `),
        memory.tiles[hostileIndex].logical_tile);
      const shown = await page.$$eval("#regions td.name", (cells) => cells.map((c) => c.textContent));
      assert.ok(shown.includes(hostile), "the hostile name is shown as it is");
      await assertNothingRan(page);
      assert.deepEqual(problems, []);
    });
  });
}

async function check(tool) {
  await checkPage(tool, "48", "2", false);
  await checkPage(tool, "1472", "12", true);
  console.log("memory page: all checks passed, regions inline and apart");
}

await main(check, DRAWN);
