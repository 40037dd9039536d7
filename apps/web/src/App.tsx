/** The mount point of the interface; the application root grows here. */
export function App() {
  return <div className="h-full" />;
}
