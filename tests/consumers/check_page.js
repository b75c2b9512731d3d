#!/usr/bin/env node
// Usage: node check_page.js SETTINGS_JSON
//
// Opens a page from disk in Chromium (puppeteer-core, with the browser that
// SETTINGS names: none is ever downloaded) at each viewport it names, and
// prints one JSON document on standard output: per viewport, what axe-core
// finds (every rule that it runs by default, and target-size, which it
// does not), a full-page screenshot's path, and where the page draws what
// a reader must see: the submissions table's region, each row's name,
// status and score, and the column of the test named by SETTINGS' weakest
// code, each as a box in the viewport's pixels, the names again once the
// region is scrolled to its end, and the smallest chart label's size in
// pixels. The caller judges; this script only measures.
//
// SETTINGS: {"page": PATH, "chromium": PATH, "shots": FOLDER,
//            "viewports": [[WIDTH, HEIGHT], ...], "weakest": CODE}
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const url = require('url');
const puppeteer = require('puppeteer-core');

const AXE = require.resolve('axe-core/axe.min.js');
// The flags that keep a headless browser off a closed network, as the
// project's other browser tests start it.
const QUIET = ['--disable-gpu', '--disable-quic', '--no-first-run',
               '--disable-background-networking', '--disable-component-update',
               '--disable-sync', '--disable-extensions', '--hide-scrollbars'];

// What the page draws, measured inside it.
function measure(weakest) {
    const box = (element) => {
        if (!element) {
            return null;
        }
        const drawn = element.getBoundingClientRect();
        return {left: drawn.left, top: drawn.top, right: drawn.right, bottom: drawn.bottom};
    };
    const region = document.querySelector('#submissions .scroll');
    const table = region ? region.querySelector('table') : null;
    const heads = table ? Array.from(table.tHead.rows[0].cells) : [];
    const column = heads.findIndex((cell) => cell.textContent.trim() === weakest);
    const rows = table ? Array.from(table.tBodies[0].rows) : [];
    // A label's drawn size: its font size, times the scale of the SVG it is in.
    let smallestLabel = Infinity;
    for (const label of document.querySelectorAll('.chart text, .chart .label, .chart .share')) {
        let size = parseFloat(getComputedStyle(label).fontSize);
        const svg = label.closest('svg');
        if (svg && label.namespaceURI === 'http://www.w3.org/2000/svg') {
            size *= svg.getScreenCTM().a;
        }
        smallestLabel = Math.min(smallestLabel, size);
    }
    // Where the names stand once the region is scrolled to its end.
    let scrolledNames = [];
    if (region) {
        region.scrollLeft = region.scrollWidth;
        scrolledNames = rows.map((row) => box(row.querySelector('th[scope="row"]')));
        region.scrollLeft = 0;
    }
    return {
        viewport: {width: window.innerWidth, height: window.innerHeight},
        pageWidth: document.documentElement.scrollWidth,
        region: box(region),
        regionScrolls: region ? region.scrollWidth > region.clientWidth : false,
        weakestHead: column < 0 ? null : box(heads[column]),
        rows: rows.map((row) => ({
            name: box(row.querySelector('th[scope="row"]')),
            status: box(row.querySelector('.status')),
            score: box(row.querySelector('.score')),
            weakest: column < 0 ? null : box(row.cells[column]),
        })),
        scrolledNames,
        smallestLabel: smallestLabel === Infinity ? null : smallestLabel,
    };
}

async function main() {
    const settings = JSON.parse(process.argv[2]);
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pr1-check-page-'));
    const args = QUIET.slice();
    // Chromium refuses to start as root with its sandbox.
    if (process.getuid && process.getuid() === 0) {
        args.push('--no-sandbox');
    }
    const browser = await puppeteer.launch({
        executablePath: settings.chromium, headless: true, userDataDir: profile, args,
    });
    const found = [];
    try {
        const page = await browser.newPage();
        // The page's own policy forbids every script; axe is the test's.
        await page.setBypassCSP(true);
        const axeSource = fs.readFileSync(AXE, 'utf8');
        for (const [width, height] of settings.viewports) {
            await page.setViewport({width, height});
            await page.goto(url.pathToFileURL(path.resolve(settings.page)).href, {waitUntil: 'load'});
            await page.evaluate(axeSource);
            const axe = await page.evaluate(async () => {
                const results = await window.axe.run(document, {
                    rules: {'target-size': {enabled: true}}, resultTypes: ['violations'],
                });
                return {
                    version: window.axe.version,
                    violations: results.violations.map((rule) => ({
                        id: rule.id, impact: rule.impact, help: rule.help,
                        targets: rule.nodes.map((node) => node.target.join(' ')),
                    })),
                };
            });
            const geometry = await page.evaluate(measure, settings.weakest);
            const shot = path.join(settings.shots, 'page-' + width + '.png');
            await page.screenshot({path: shot, fullPage: true});
            found.push({width, height, axe, geometry, shot});
        }
    } finally {
        await browser.close();
        fs.rmSync(profile, {recursive: true, force: true});
    }
    process.stdout.write(JSON.stringify(found) + '\n');
}

main().catch((error) => {
    process.stderr.write('check_page: ' + (error && error.stack ? error.stack : error) + '\n');
    process.exit(1);
});
