// The page's own lint: every outside text is drawn as text, so no source
// may reach an HTML sink, by name or by a quoted key.
//   node tools/lint.mjs [DIR...]   (default: src)
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import ts from 'typescript';

const forbidden = new Set([
  'innerHTML',
  'outerHTML',
  'insertAdjacentHTML',
  'dangerouslySetInnerHTML',
  'createContextualFragment',
  'srcdoc',
]);
const forbiddenCalls = new Set(['document.write', 'document.writeln']);

function* sources(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* sources(path);
    else if (/\.(ts|tsx|js|jsx|mjs)$/.test(name)) yield path;
  }
}

const problems = [];
for (const dir of process.argv.slice(2).length ? process.argv.slice(2) : ['src']) {
  for (const file of sources(dir)) {
    const text = readFileSync(file, 'utf8');
    const kind = file.endsWith('x') ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
    const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, kind);
    const report = (node, what) => {
      const { line, character } = source.getLineAndCharacterOfPosition(node.getStart(source));
      problems.push(`${file}:${line + 1}:${character + 1}: ${what} is forbidden; draw outside text as text`);
    };
    const visit = (node) => {
      if (ts.isIdentifier(node) || ts.isPrivateIdentifier(node) || ts.isStringLiteralLike(node)) {
        if (forbidden.has(node.text)) report(node, node.text);
      } else if (ts.isPropertyAccessExpression(node) && forbiddenCalls.has(node.getText(source))) {
        report(node, node.getText(source));
      }
      ts.forEachChild(node, visit);
    };
    visit(source);
  }
}
for (const p of problems) console.error(p);
process.exit(problems.length ? 1 : 0);
