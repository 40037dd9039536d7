// The conditions that say where a key applies: names joined with "||", "&&", "!" and parentheses.
// A name holds when the key press's context contains it.

type Node =
  | { kind: "name"; name: string }
  | { kind: "not"; term: Node }
  | { kind: "and" | "or"; terms: Node[] };

export type Condition = (has: (name: string) => boolean) => boolean;

const never: Condition = () => false;
const always: Condition = () => true;

function tokenize(text: string): string[] | null {
  const tokens: string[] = [];
  let at = 0;
  while (at < text.length) {
    const rest = text.slice(at);
    const space = /^\s+/u.exec(rest);
    if (space) {
      at += space[0].length;
      continue;
    }
    const token = /^(\|\||&&|!|\(|\)|[A-Za-z0-9_.]+)/u.exec(rest);
    if (!token) return null;
    tokens.push(token[0]);
    at += token[0].length;
  }
  return tokens;
}

function parse(tokens: string[]): Node | null {
  let at = 0;
  const isName = (token: string | undefined) => token !== undefined && /^[A-Za-z0-9_.]+$/u.test(token);
  const unary = (): Node | null => {
    const token = tokens[at];
    if (token === "!") {
      at += 1;
      const term = unary();
      return term && { kind: "not", term };
    }
    if (token === "(") {
      at += 1;
      const inner = or();
      if (!inner || tokens[at] !== ")") return null;
      at += 1;
      return inner;
    }
    if (isName(token)) {
      at += 1;
      return { kind: "name", name: token! };
    }
    return null;
  };
  const chain = (operator: "&&" | "||", kind: "and" | "or", next: () => Node | null) => (): Node | null => {
    const first = next();
    if (!first) return null;
    const terms = [first];
    while (tokens[at] === operator) {
      at += 1;
      const term = next();
      if (!term) return null;
      terms.push(term);
    }
    return terms.length === 1 ? first : { kind, terms };
  };
  const and = chain("&&", "and", unary);
  const or = chain("||", "or", and);
  const tree = or();
  return tree && at === tokens.length ? tree : null;
}

function evaluate(node: Node, has: (name: string) => boolean): boolean {
  switch (node.kind) {
    case "name":
      return has(node.name);
    case "not":
      return !evaluate(node.term, has);
    case "and":
      return node.terms.every((term) => evaluate(term, has));
    case "or":
      return node.terms.some((term) => evaluate(term, has));
  }
}

const parsed = new Map<string, Condition>();

/** The condition of a text, parsed once per distinct text; one that does not parse is false and warned of once. */
export function condition(text: string): Condition {
  const known = parsed.get(text);
  if (known) return known;
  let result: Condition;
  if (text.trim() === "") result = always;
  else {
    const tokens = tokenize(text);
    const tree = tokens && parse(tokens);
    if (tree) result = (has) => evaluate(tree, has);
    else {
      console.warn(`Bad when clause: ${text}`);
      result = never;
    }
  }
  parsed.set(text, result);
  return result;
}

/** Whether the condition holds where exactly the given names do. */
export function holds(text: string, names: ReadonlySet<string>): boolean {
  return condition(text)((name) => names.has(name));
}
