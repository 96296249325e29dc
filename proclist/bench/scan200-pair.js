'use strict';
// Compares two builds of the module on one tree of 200 descendants, scan by scan in turn
// (A B A B ...), so that a machine whose speed drifts slows both alike.
// Usage: node proclist/bench/scan200-pair.js MODULE_A MODULE_B [PAIRS]
// For each build: the median and mean wall time of a scan, from the call to the settled
// promise, and the processor time of the whole process over its scans divided by their
// number (the scan runs on a worker thread; the waiting JavaScript thread costs next to
// nothing), then the median of the pair-by-pair ratio B/A. Linux: 20 shells, each the
// parent of 9 sleeps.
const { spawn } = require('node:child_process');
const path = require('node:path');

const modules = [process.argv[2], process.argv[3]].map((m) => require(path.resolve(m)));
const pairs = Number(process.argv[4] || 200);

async function timedScan(proclist) {
    const cpu0 = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    const records = await proclist.orvane_proclist_scan_async();
    const wall = Number(process.hrtime.bigint() - t0) / 1e6;
    const cpu = process.cpuUsage(cpu0);
    return { wall, cpu: (cpu.user + cpu.system) / 1e3, size: records.length };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;

async function main() {
    const script = 'for i in 1 2 3 4 5 6 7 8 9; do sleep 120 & done; wait';
    const tree = Array.from({ length: 20 }, () =>
        spawn('/bin/sh', ['-c', script], { stdio: 'ignore', detached: true }));
    try {
        let seen = 0;
        for (let i = 0; i < 600 && seen < 201; ++i) {
            seen = (await modules[0].orvane_proclist_scan_async()).length;
            if (seen < 201) {
                await new Promise((r) => setTimeout(r, 100));
            }
        }
        if (seen < 201) {
            throw new Error(`the tree did not come up: ${seen} records`);
        }
        const runs = [[], []];
        for (let i = 0; i < pairs; ++i) {
            for (let m = 0; m < 2; ++m) {
                runs[m].push(await timedScan(modules[m]));
            }
        }
        ['A', 'B'].forEach((label, m) => {
            const r = runs[m];
            const wall = r.map((x) => x.wall);
            console.log(`${label} ${process.argv[2 + m]}: ${r[0].size} records, ${pairs} scans: ` +
                `wall median ${median(wall).toFixed(2)} ms, mean ${mean(wall).toFixed(2)} ms; ` +
                `cpu ${mean(r.map((x) => x.cpu)).toFixed(2)} ms per scan`);
        });
        const ratio = runs[1].map((b, i) => b.wall / runs[0][i].wall);
        const cpuRatio = mean(runs[1].map((x) => x.cpu)) / mean(runs[0].map((x) => x.cpu));
        console.log(`B/A: wall, median of pair ratios ${median(ratio).toFixed(3)}; ` +
            `cpu ${cpuRatio.toFixed(3)}`);
    } finally {
        for (const c of tree) {
            try {
                process.kill(-c.pid, 'SIGTERM');
            } catch {
                // already gone
            }
        }
    }
}

main().catch((e) => {
    console.error(e);
    process.exitCode = 1;
});
