// Copies the SCIP indexers (npm packages) and every package they need at run
// time from a node_modules folder into <dest>/node_modules, keeping node's
// lookup layout (nested node_modules stay nested), and links their commands
// into <bin>. Run by `cmake --install`; node is what runs the indexers too.
//
// usage: node install_indexers.mjs <source node_modules> <dest> <bin>
import fs from 'node:fs';
import path from 'node:path';

const [source, dest, bin] = process.argv.slice(2);
const INDEXERS = { '@sourcegraph/scip-python': 'scip-python', '@sourcegraph/scip-typescript': 'scip-typescript' };

// The folder node would load `name` from when required inside `from`.
function resolve(name, from) {
  for (let dir = from; ; dir = path.dirname(dir)) {
    const candidate = path.join(dir, 'node_modules', name);
    if (fs.existsSync(path.join(candidate, 'package.json'))) return candidate;
    if (dir === path.dirname(source) || dir === path.dirname(dir)) return null;
  }
}

const wanted = new Set();
function visit(folder) {
  if (wanted.has(folder)) return;
  wanted.add(folder);
  const manifest = JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8'));
  const needed = { ...manifest.dependencies, ...manifest.optionalDependencies };
  for (const name of Object.keys(needed)) {
    const found = resolve(name, folder);
    if (found) visit(found);
    else if (!(manifest.optionalDependencies || {})[name]) throw new Error(`${name}, needed by ${folder}, is not installed`);
  }
}

for (const name of Object.keys(INDEXERS)) {
  const folder = path.join(source, name);
  if (!fs.existsSync(folder)) {
    console.log(`-- ${name} is not installed (npm ci --ignore-scripts): its SCIP indexer is left out`);
    continue;
  }
  visit(folder);
}

const target = path.join(dest, 'node_modules');
for (const folder of [...wanted].sort()) {
  const relative = path.relative(source, folder);
  // A nested package is copied with its parent; its own copy would repeat it.
  if ([...wanted].some((other) => other !== folder && folder.startsWith(other + path.sep))) continue;
  fs.cpSync(folder, path.join(target, relative), { recursive: true, dereference: true, force: true });
}
fs.mkdirSync(bin, { recursive: true });
for (const [name, command] of Object.entries(INDEXERS)) {
  const folder = path.join(target, name);
  if (!fs.existsSync(folder)) continue;
  const manifest = JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8'));
  const script = typeof manifest.bin === 'string' ? manifest.bin : manifest.bin[command];
  const link = path.join(bin, command);
  fs.rmSync(link, { force: true });
  fs.symlinkSync(path.relative(bin, path.join(folder, script)), link);
  console.log(`-- Installing: ${link}`);
}
