/**
 * One process of the host's tree. The two reserved fields are always "" and [].
 * Numbers are whole: times in milliseconds, memory in MiB (rounded down).
 */
export type ProcessRecord = [
    pid: number,
    ppid: number,
    name: string,
    reservedText: "",
    cpuTimeMs: number,
    workingSetMiB: number,
    reservedList: [],
];

/**
 * Lists the calling host process and its descendants, breadth first; the first record is the
 * host itself. The scan runs on a worker thread. Resolves with an empty list when the
 * system gives no snapshot; rejects with an Error only when the scan itself fails.
 */
export function orvane_proclist_scan_async(): Promise<ProcessRecord[]>;
